#!/bin/sh
# Renders a built manual page as lintian renders it and fails on any warning
# from man or groff. The page must be the program's: its NAME line names the
# program, it documents every option that the program's --help shows, and
# teevend(8) documents every setting that the station knows.
#   man_page_test.sh PAGE.8.gz PROGRAM
set -eu
page=$1
program=$2
name=$(basename "$program")
export LC_ALL=C.UTF-8 MANROFFSEQ=''
fail() {
  echo "$page: $*" >&2
  exit 1
}

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man failed: $warnings"
[ -z "$warnings" ] || fail "man or groff warns: $warnings"

# Wide enough that no paragraph is broken, so that no word is hyphenated.
text=$(MANWIDTH=1000 man -E UTF-8 -l "$page" 2>&1)
printf '%s\n' "$text" | grep -q "^ *$name - " || fail "no NAME line '$name - ...'"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
options=$(cd "$scratch" && "$program" --help | grep -o '^ *-[-a-z, ]*' | tr ', ' '\n\n' | grep '^-')
[ -n "$options" ] || fail "$name --help shows no option"
for option in $options; do
  printf '%s\n' "$text" | grep -q -e "$option" || fail "option $option is not documented"
done

if [ "$name" = teevend ]; then
  # The station names the settings it knows when it refuses an unknown one.
  printf 'no.such.setting = 1\n' >"$scratch/TEEVEND.CFG"
  refusal=$(cd "$scratch" && "$program" </dev/null 2>&1 >/dev/null) && fail "an unknown setting was taken"
  keys=$(printf '%s\n' "$refusal" | sed -n 's/.*(known: \(.*\)).*/\1/p' | tr -d ',')
  [ -n "$keys" ] || fail "no list of settings in: $refusal"
  for key in $keys; do
    printf '%s\n' "$text" | grep -q "^ *$key = " || fail "setting $key is not documented"
  done
fi
