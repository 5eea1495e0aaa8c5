#!/bin/sh
# Runs examples/md5sum beside coreutils md5sum and compares what they print.
# usage: md5sum_test.sh WORK_DIR COMMAND...   (COMMAND may start with an emulator)
set -eu
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

: > empty
printf abc > abc
seq 1 200000 > numbers
printf 'x' > 'back\slash'
newline_name='new
line'
printf 'y' > "$newline_name"
mkdir directory

# Printing: the same lines as coreutils, escaped names included.
md5sum empty abc numbers 'back\slash' "$newline_name" > expected
"$@" empty abc numbers 'back\slash' "$newline_name" > actual
cmp expected actual || fail "digest lines differ from coreutils"

# Standard input, named "-" or implied.
[ "$(md5sum < numbers)" = "$("$@" < numbers)" ] || fail "standard input"
[ "$(md5sum - < abc)" = "$("$@" - < abc)" ] || fail "standard input as -"

# Each tool checks the other's list.
md5sum -c actual > /dev/null || fail "coreutils rejects our list"
"$@" -c expected > checked || fail "our check rejects the coreutils list"
[ "$(grep -c ': OK$' checked)" = 5 ] || fail "expected five OK lines"

# A changed file fails the check with a non-zero status.
printf 'abd' > abc
if "$@" -c expected > checked 2> /dev/null; then fail "changed file passed the check"; fi
grep -qx 'abc: FAILED' checked || fail "no FAILED line for the changed file"

# Unreadable files are named on standard error; the others are still printed.
if "$@" missing abc directory > out 2> err; then fail "unreadable files gave status 0"; fi
grep -q 'missing' err || fail "missing file not named on standard error"
grep -q 'directory' err || fail "directory not named on standard error"
[ "$(cat out)" = "$(md5sum abc)" ] || fail "readable file not printed"
# Large files are hashed through mapped windows; across a window boundary and
# at the size where mapping starts, the digests stay those of coreutils.
truncate -s 1M one_mebibyte
truncate -s 65M past_a_window
printf 'tail' >> past_a_window
[ "$(md5sum one_mebibyte past_a_window)" = "$("$@" one_mebibyte past_a_window)" ] || fail "mapped files"

# A file cut short while it is mapped is reported as unreadable: no crash, and
# no digest of whatever was left.
truncate -s 512M shrinking
"$@" shrinking > out 2> err &
pid=$!
while kill -0 $pid 2> /dev/null && ! grep -q '/shrinking$' /proc/$pid/maps 2> /dev/null; do
    sleep 0.01
done
truncate -s 4096 shrinking
status=0
wait $pid || status=$?
[ $status = 1 ] || fail "file cut short while mapped: status $status, expected 1"
grep -q 'shrinking: Input/output error' err || fail "file cut short while mapped: no error message"
[ ! -s out ] || fail "file cut short while mapped: a digest was printed"
echo "md5sum example: all checks passed"
