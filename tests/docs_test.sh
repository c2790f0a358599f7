#!/bin/sh
# The set-up that README, docs/ and the manual pages show must work as shown
# on a plain Debian server: no sudo (runuser is always there), and no
# connection string that logs in as the group role `station`, which cannot
# log in. Every test that docs/scaling.md names as what shows a claim
# (`Suite.Name`, `Suite.*/Case`) is a test of tests/. Every relative link of
# README.md and docs/*.md leads to a file that exists, and to a heading of it
# when it names one (`#anchor`, as the forge makes it of the heading's words);
# every page of docs/ and docs/man/ is linked from README.md or another page.
#   docs_test.sh SOURCE_DIR
set -eu
cd "$1"
status=0
for f in README.md docs/*.md docs/man/*.scd; do
  if grep -n -e 'sudo -u' "$f"; then
    echo "$f: shows 'sudo -u'; use 'runuser -u USER --'" >&2
    status=1
  fi
  if grep -n -E 'user=station([^-_.a-zA-Z0-9]|$)|//station@' "$f"; then
    echo "$f: a connection string logs in as the group role station, which cannot log in" >&2
    status=1
  fi
done
for t in $(grep -o -E '`[A-Z][A-Za-z]+\.(\*/)?[A-Z][A-Za-z]+`' docs/scaling.md | tr -d '`' | sort -u); do
  suite=${t%%.*}
  name=${t##*[./]}
  if ! grep -q -E "^(TEST|TEST_F|TEST_P)\($suite, $name\)|^INSTANTIATE_TEST_SUITE_P\(.*$suite" tests/*.cc ||
     ! grep -q -E "[(, \"]$name[),\"]" tests/*.cc; then
    echo "docs/scaling.md: names the test $t, which is not a test of tests/" >&2
    status=1
  fi
done
# anchors FILE: the anchor of each heading of a Markdown page, a line each.
anchors() {
  awk '/^```/ { fenced = !fenced } !fenced && /^#+ / {
    h = $0; sub(/^#+ +/, "", h); h = tolower(h)
    gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h }' "$1"
}
links=$(mktemp)
trap 'rm -f "$links"' EXIT
for f in README.md docs/*.md; do
  # Each link target, outside fenced code and backquotes: FILE TARGET.
  awk -v f="$f" '/^```/ { fenced = !fenced; next } !fenced {
    line = $0; gsub(/`[^`]*`/, "", line)
    while (match(line, /\]\([^) ]+\)/)) {
      print f, substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, RSTART + RLENGTH) } }' "$f"
done >"$links"
while read -r from target; do
  case "$target" in http://* | https://* | mailto:*) continue ;; esac
  file=${target%%#*}
  anchor=
  [ "$file" = "$target" ] || anchor=${target#*#}
  if [ -z "$file" ]; then
    path=$from
  else
    path=$(dirname "$from")/$file
  fi
  if [ ! -e "$path" ]; then
    echo "$from: links to $target, which does not exist" >&2
    status=1
  elif [ -n "$anchor" ] && ! anchors "$path" | grep -qxF "$anchor"; then
    echo "$from: links to $target, a heading $file does not have" >&2
    status=1
  fi
done <"$links"
for page in docs/*.md docs/man/*.scd; do
  if ! awk -v page="$page" '{
      from = $1; target = $2; sub(/#.*/, "", target)
      dir = from; if (!sub(/\/[^\/]*$/, "", dir)) dir = "."
      path = dir "/" target
      while (sub(/\/\.\//, "/", path)) {}
      sub(/^\.\//, "", path)
      while (match(path, /[^\/]+\/\.\.\//)) path = substr(path, 1, RSTART - 1) substr(path, RSTART + RLENGTH)
      if (path == page && from != page) found = 1
    } END { exit !found }' "$links"; then
    echo "$page: no link from README.md or another page leads to it" >&2
    status=1
  fi
done
exit $status
