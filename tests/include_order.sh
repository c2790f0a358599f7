#!/bin/sh
# The folders' layering: each product folder includes only itself and the
# folders before it in this order, so that no two folders include each other
# (directly or round a longer cycle) and nothing reaches back up.
#   include_order.sh SOURCE_DIR
set -eu
cd "$1"
order="platform records hoppers sim audit registry tickets settings station report labels programs"
status=0
rank=0
for folder in $order; do
  rank=$((rank + 1))
  for f in "$folder"/*.h "$folder"/*.cc; do
    [ -e "$f" ] || continue
    for used in $(sed -n 's|^#include "\([a-z_]*\)/.*"|\1|p' "$f" | sort -u); do
      [ "$used" = "$folder" ] && continue
      at=0
      found=0
      for other in $order; do
        at=$((at + 1))
        if [ "$other" = "$used" ]; then
          found=$at
          break
        fi
      done
      if [ "$found" -eq 0 ]; then
        echo "$f: includes $used/, which is no product folder" >&2
        status=1
      elif [ "$found" -gt "$rank" ]; then
        echo "$f: includes $used/, which comes after $folder/ (order: $order)" >&2
        status=1
      fi
    done
  done
done
# Every product folder is in the order.
for dir in */; do
  dir=${dir%/}
  case " $order bench docs fuzz packaging scripts tests build " in *" $dir "*) continue ;; esac
  if ls "$dir"/*.cc "$dir"/*.h >/dev/null 2>&1; then
    echo "$dir/: holds code but is not in the order" >&2
    status=1
  fi
done
exit $status
