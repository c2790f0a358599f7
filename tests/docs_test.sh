#!/bin/sh
# The set-up that README, docs/ and the manual pages show must work as shown
# on a plain Debian server: no sudo (runuser is always there), and no
# connection string that logs in as the group role `station`, which cannot
# log in. Every test that docs/scaling.md names as what shows a claim
# (`Suite.Name`, `Suite.*/Case`) is a test of tests/.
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
exit $status
