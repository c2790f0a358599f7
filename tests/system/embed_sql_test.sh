#!/bin/sh
# The SQL embedding (cmake/embed_sql.cmake): a part, and a part in a part,
# stand in a statement as their text without their opening comment; a
# statement that names no part there is, or a part that holds itself, makes
# no header.
#   embed_sql_test.sh SOURCE_DIR CMAKE
set -eu
src=$1
cmake=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/parts"
printf -- '-- the kinds\nkind IN ({{names}})\n' >"$dir/parts/kinds.sql"
printf -- "-- their names\n'a', 'b'\n" >"$dir/parts/names.sql"
printf -- '-- a query\nSELECT count(*) FROM t WHERE {{kinds}}' >"$dir/q.sql"
# What CMake said, its lines joined (it breaks a long message where it likes).
said() { tr -s ' \n' '  ' <"$dir/log"; }
embed() {
  "$cmake" -DOUT="$dir/out.h" -DNAMESPACE=t -DFROM=t/ -DQUERIES="$1" \
    -DPARTS="$dir/parts/kinds.sql|$dir/parts/names.sql" -P "$src/cmake/embed_sql.cmake"
}
embed "$dir/q.sql" >"$dir/log" 2>&1 || { cat "$dir/log"; exit 1; }
# Each part keeps its last line's end: a comment there ends before what follows.
expected="inline constexpr const char* q = R\"teevend_sql(-- a query
SELECT count(*) FROM t WHERE kind IN ('a', 'b'
)
)teevend_sql\";"
if [ "$(sed -n '/^inline constexpr const char\* q =/,/teevend_sql";$/p' "$dir/out.h")" != "$expected" ]; then
  echo "q.sql was not embedded with its parts:" >&2
  cat "$dir/out.h" >&2
  exit 1
fi
printf 'SELECT {{nothing}}' >"$dir/bad.sql"
if embed "$dir/bad.sql" >"$dir/log" 2>&1 || ! said | grep -q 'no part nothing.sql for {{nothing}}'; then
  echo "a part that is not there was not refused:" >&2
  cat "$dir/log" >&2
  exit 1
fi
printf -- '-- names\n{{names}}\n' >"$dir/parts/names.sql"
if embed "$dir/q.sql" >"$dir/log" 2>&1 || ! said | grep -q 'parts in parts too deep'; then
  echo "a part that holds itself was not refused:" >&2
  cat "$dir/log" >&2
  exit 1
fi
