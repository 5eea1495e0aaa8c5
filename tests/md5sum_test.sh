#!/bin/sh
# Runs the md5sum tool beside coreutils md5sum, case by case, and compares
# standard output byte for byte, the exit status, and standard error (except
# where the words are each tool's own: --help and --version).
# usage: md5sum_test.sh WORK_DIR COMMAND...   (COMMAND may start with an emulator)
set -eu
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The tool under test runs by the name "md5sum" from ours/ (by the path
# named/md5sum in one case, by an empty name from unnamed/md5sum in another),
# as coreutils runs from the PATH: both then show the same program name in
# their messages. An emulator, when given, is told that name. The tool built
# with test hooks (MD5SUM_HOOKED, where given) runs in the same way from
# hooked/.
mkdir ours named unnamed theirs hooked
ln -s "$(command -v md5sum)" theirs/md5sum
run_unnamed='exec {shift @ARGV} "", @ARGV'
if [ $# = 1 ]; then
    ln -s "$1" ours/md5sum
    ln -s "$1" named/md5sum
    printf '#!/bin/sh\nexec perl -e '"'%s' '%s'"' "$@"\n' "$run_unnamed" "$1" > unnamed/md5sum
    chmod +x unnamed/md5sum
    [ -z "${MD5SUM_HOOKED-}" ] || ln -s "$MD5SUM_HOOKED" hooked/md5sum
else
    emulator=$1
    shift
    for argv0 in md5sum named unnamed ${MD5SUM_HOOKED:+hooked}; do
        {
            printf '#!/bin/sh\nexec %s -0 ' "$emulator"
            case $argv0 in
            md5sum | hooked) printf md5sum ;;
            named) printf '"$0"' ;;
            unnamed) printf "''" ;;
            esac
            # The last word is the tool.
            left=$#
            for word in "$@"; do
                left=$((left - 1))
                [ "$argv0$left" != hooked0 ] || word=$MD5SUM_HOOKED
                printf " '%s'" "$(printf '%s' "$word" | sed "s/'/'\\\\''/g")"
            done
            printf ' "$@"\n'
        } > "$argv0.wrapper"
        chmod +x "$argv0.wrapper"
        case $argv0 in
        md5sum) mv md5sum.wrapper ours/md5sum ;;
        *) mv "$argv0.wrapper" "$argv0/md5sum" ;;
        esac
    done
fi
ours_path="$PWD/ours:$PATH"
ours() { PATH="$ours_path" md5sum "$@"; }
export LC_ALL=C

failures=0
cases=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
# Counts the case just run.
counted() {
    cases=$((cases + 1))
    failures=$((failures + failed))
    failed=0
}

# compared DESCRIPTION: the case whose statuses are in $want and $got and
# whose outputs are in want.out, want.err, got.out and got.err.
compared() {
    [ "$want" = "$got" ] || fail "$1: status $got, coreutils $want"
    cmp -s want.out got.out || fail "$1: standard output differs from coreutils"
    cmp -s want.err got.err || fail "$1: standard error differs from coreutils"
    counted
}

# same DESCRIPTION WORDS INPUT ARG...: both tools with standard input from
# INPUT; WORDS is "own" where the tools' texts may differ (status only then).
same() {
    description=$1 words=$2 input=$3
    shift 3
    want=0 got=0
    md5sum "$@" < "$input" > want.out 2> want.err || want=$?
    ours "$@" < "$input" > got.out 2> got.err || got=$?
    if [ "$words" = same ]; then
        compared "$description"
        return
    fi
    [ "$want" = "$got" ] || fail "$description: status $got, coreutils $want"
    [ -s got.out ] && [ ! -s got.err ] || fail "$description: nothing on standard output, or an error"
    counted
}

# both DESCRIPTION SCRIPT: the shell script run with coreutils' md5sum,
# then with ours, under the same name; compares the three as same() does.
# The script's own standard input is the null device.
both() {
    description=$1 script=$2
    want=0 got=0
    sh -c "$script" < /dev/null > want.out 2> want.err || want=$?
    PATH="$ours_path" sh -c "$script" < /dev/null > got.out 2> got.err || got=$?
    compared "$description"
}

# Files, with names that need escaping or quoting.
: > empty
printf abc > abc
seq 1 200000 > numbers
head -c 5000000 /dev/urandom > five_megabytes
printf x > 'back\slash'
newline=$(printf 'new\nline.')
newline=${newline%.}
printf y > "$newline"
cr=$(printf 'cr\rname')
printf z > "$cr"
printf s > 'with space'
mixed=$(printf 'm\\i\rx\nd.')
mixed=${mixed%.}
printf q > "$mixed"
mkdir directory

same "names that need escaping" same empty abc empty numbers five_megabytes 'back\slash' "$newline" "$cr" 'with space' "$mixed"
same "--binary" same empty -b abc 'back\slash'
same "--text" same empty --text abc 'back\slash'
same "--tag" same empty --tag abc "$newline" "$cr"
same "--tag --binary" same empty --tag --binary abc
same "--zero" same empty -z abc "$newline" "$cr"
same "--zero --tag" same empty -z --tag abc "$newline"
same "standard input, implied" same numbers
same "standard input among files" same numbers abc - empty
same "standard input twice" same abc - -
same "missing file, directory, unusual names: errors in between" same empty abc missing directory 'with space2' "$newline.missing" "it's" 'x$y' numbers
same "-- ends the options" same empty -- abc
same "options after names" same empty abc -b

# Many files at once: more than one round of files in flight, sizes around
# the chunk size, an unreadable one in the middle.
mkdir many
i=0
for size in 0 1 55 56 63 64 65 4095 4096 131071 131072 131073 262144 300000 1000000 \
            0 7 64 128 4096 70000 200000 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 \
            31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 500000 60000 3 2 1; do
    head -c $size /dev/urandom > many/file$i
    i=$((i + 1))
done
chmod 000 many/file7
if [ -r many/file7 ]; then chmod 644 many/file7; fi # root reads it anyway
mkdir many/subdirectory
same "many files at once" same empty many/file* many/subdirectory many/missing abc
md5sum many/file* abc > many.list 2> /dev/null || true
same "many files checked at once" same empty -c many.list

# Several threads, however many CPUs there are (4, unless this whole run is
# told otherwise): sizes that differ by orders of magnitude, the biggest
# first, so that later files end long before it; a list with missing and
# unreadable files between good ones; a reader that stops after one line.
threads=${MD5SUM_THREADS:-4} chosen=${MD5SUM_THREADS+yes}
export MD5SUM_THREADS="$threads"
head -c 20000000 /dev/urandom > orders
for size in 0 3 70 900 12000 150000 1700000; do head -c $size orders > "orders$size"; done
set -- orders orders0 orders3 many/file1 orders70 orders900 orders12000 orders150000 orders1700000 orders3 many/file*
same "sizes by orders of magnitude, the biggest first, $threads threads" same empty "$@"
md5sum "$@" > orders.list 2> /dev/null || true
{ head -5 orders.list; echo "d41d8cd98f00b204e9800998ecf8427e  orders.missing"
  sed -n '6,9p' orders.list; echo "d41d8cd98f00b204e9800998ecf8427e  directory"
  sed -n '10,$p' orders.list; echo "d41d8cd98f00b204e9800998ecf8427e  missing"; } > orders.gaps
for options in "" --quiet --status --ignore-missing "-w --strict"; do
    # shellcheck disable=SC2086 # the options are words
    same "a list with missing and unreadable files between good ones, $threads threads, options: '$options'" same \
        empty -c $options orders.gaps
done
both "| head -1, $threads threads" "md5sum $* | head -1; echo \"pipeline status \$?\""
both "a low descriptor limit, $threads threads" "ulimit -n 12; md5sum orders many/* orders.missing orders3"
# Many tiny files with missing, unreadable, directory and link names among
# them: the threads that open files meet every kind of failure side by side
# and hand each back to be tried again in its turn. Root reads any file, so
# the tools run without the capabilities that let it (where it may drop them).
nodac=
if [ "$(id -u)" = 0 ] && setpriv --bounding-set=-dac_override,-dac_read_search true 2> /dev/null; then
    nodac="setpriv --bounding-set=-dac_override,-dac_read_search"
fi
mkdir mixed
awk 'BEGIN {
    srand(31)
    for (i = 0; i < 600; i++) {
        name = "mixed/" i
        print name > "mixed.names"
        if (i % 7 == 3) continue
        if (i % 13 == 5) { print "mkdir " name; continue }
        if (i % 17 == 8) { print "ln -s nowhere " name; continue }
        if (i % 19 == 9) { print "ln -s " i - 1 " " name; continue }
        print "head -c " int(rand() * 200) " orders > " name
        if (i % 11 == 2) print "chmod 000 " name
    }
}' | sh
md5sum $(cat mixed.names) > mixed.list 2> /dev/null || true
awk '{ print } NR % 9 == 4 { print "d41d8cd98f00b204e9800998ecf8427e  " $2 ".missing" } NR % 97 == 0 { print "not a digest line" }' mixed.list > mixed.gaps
both "tiny files among missing, unreadable and other names, $threads threads" "$nodac md5sum \$(cat mixed.names)"
for options in "" --quiet --status --ignore-missing "-w --strict"; do
    both "a list of tiny files, missing and unreadable ones among them, $threads threads, options: '$options'" \
        "$nodac md5sum -c $options mixed.gaps"
done
both "tiny files among missing and unreadable ones, a low descriptor limit, $threads threads" \
    "set -- \$(cat mixed.names); ulimit -n 12; $nodac md5sum \"\$@\""
if [ -z "${emulator+set}" ]; then
    # One descriptor beyond the standard three: one file at a time, whoever
    # opens it (an emulator would take descriptors of its own).
    both "one free descriptor, $threads threads" "set -- \$(cat mixed.names); ulimit -n 4; $nodac md5sum \"\$@\""
    both "no free descriptor beside the list, $threads threads" "ulimit -n 4; $nodac md5sum -c mixed.gaps"
fi
[ "$chosen" = yes ] || unset MD5SUM_THREADS

# The number of threads, chosen badly: a message, status 1, nothing read.
for choice in --threads=0 --threads=x --threads=-1 --threads=257 --threads= "--threads=2 x" MD5SUM_THREADS=0 MD5SUM_THREADS=2x; do
    got=0
    case $choice in
    --*) ours "$choice" abc > got.out 2> got.err || got=$? ;;
    *) env "$choice" PATH="$ours_path" md5sum abc > got.out 2> got.err || got=$? ;;
    esac
    [ "$got" = 1 ] && [ ! -s got.out ] && grep -q "invalid number of threads" got.err ||
        fail "$choice: status $got, $(cat got.err)"
    counted
done
set --
want=0 got=0
md5sum abc -- --threads=2 > want.out 2> want.err || want=$?
ours --threads=1 abc -- --threads=2 > got.out 2> got.err || got=$?
[ "$want" = "$got" ] && cmp -s want.out got.out && cmp -s want.err got.err ||
    fail "--threads=1, then a file named --threads=2: status $got, $(cat got.err)"
counted

# Options that need --check, and misuse.
same "--help" own empty --help
same "--version" own empty --version
same "unknown long option" same empty --no-such-option abc
same "unknown short option" same empty -x abc
same "option with an argument it does not take" same empty --tag=3 abc
same "ambiguous abbreviation" same empty --st abc
same "abbreviation" same empty --ta abc
for option in --status --quiet --warn --strict --ignore-missing; do
    same "$option without --check" same empty "$option" abc
done
same "--tag with --text" same empty --tag --text abc
same "--check with --zero" same empty -c -z list
same "--check with --tag" same empty -c --tag list
same "--check with --binary" same empty -c -b list

# Lists: coreutils' own, and lines that it reads in its own way.
md5sum abc 'back\slash' "$newline" "$cr" 'with space' "$mixed" numbers > list
same "check a coreutils list" same empty -c list
ours abc 'back\slash' "$newline" "$cr" 'with space' "$mixed" numbers > our_list
cmp -s list our_list || fail "the lists differ"
counted
{
    echo '# a comment, then a blank line'
    echo
    echo '  900150983cd24fb0d6963f7d28e17f72  abc'
    printf '\t900150983cd24fb0d6963f7d28e17f72 *abc\n'
    printf '900150983cd24fb0d6963f7d28e17f72  abc\r\n'
    echo 'MD5 (abc) = 900150983cd24fb0d6963f7d28e17f72'
    echo 'MD5(abc)=900150983cd24fb0d6963f7d28e17f72'
    echo 'MD5  (abc) = 900150983cd24fb0d6963f7d28e17f72'
    echo 'a line that is no checksum'
    printf '900150983cd24fb0d6963f7d28e17f72\tabc\n'
    echo '900150983CD24FB0D6963F7D28E17F72  abc'
    echo '00000000000000000000000000000000  abc'
    echo '900150983cd24fb0d6963f7d28e17f7  abc'
    echo '900150983cd24fb0d6963f7d28e17f72  missing'
    echo '\900150983cd24fb0d6963f7d28e17f72  back\\slash'
    echo '\900150983cd24fb0d6963f7d28e17f72  bad\escape'
    printf '\\MD5 (new\\nline) = %s\n' "$(md5sum < "$newline" | cut -c1-32)"
    echo 'd41d8cd98f00b204e9800998ecf8427e  directory'
    echo 'MD5 (abc) = 900150983cd24fb0d6963f7d28e17f72 extra'
    echo '\'
    echo '\900150983cd24fb0d6963f7d28e17f72  trailing\'
    echo 'MD5 () = 900150983cd24fb0d6963f7d28e17f72'
    echo 'MD5 (a)b) = 900150983cd24fb0d6963f7d28e17f72'
    printf '900150983cd24fb0d6963f7d28e17f72  ab\000c\n'
    echo '900150983cd24fb0d6963f7d28e17f72 '
} > mixed_list
for options in "" -w --quiet --status --strict --ignore-missing "--ignore-missing --quiet" "-w --status" "--status -w"; do
    # shellcheck disable=SC2086 # the options are words
    same "list with every kind of line, options: '$options'" same empty -c $options mixed_list
done
same "list from standard input" same mixed_list -c
same "list from standard input, named" same mixed_list -c -
same "list that names standard input" same abc -c - < mixed_list
printf '900150983cd24fb0d6963f7d28e17f72  -\n' > names_stdin
same "a listed '-' reads standard input" same abc -c names_stdin
same "several lists" same empty -c list mixed_list list
printf '900150983cd24fb0d6963f7d28e17f72 abc\n9dd4e461268c8034f5c8564e155c67a6 back\\slash\n' > reversed_list
same "reversed BSD-style list" same empty -c reversed_list
cat reversed_list list > reversed_then_usual
same "reversed BSD style, then the usual form" same empty -c reversed_then_usual
same "a reversed list sets the form for the lists after it" same empty -c reversed_list list
printf '900150983cd24fb0d6963f7d28e17f72  missing\n' > only_missing
same "only missing files, --ignore-missing" same empty -c --ignore-missing only_missing
same "only missing files" same empty -c only_missing
: > empty_list
same "empty list" same empty -c empty_list
printf 'no\nchecksums\n' > bad_list
same "no properly formatted line" same empty -c bad_list
same "no properly formatted line, --status" same empty -c --status bad_list
same "list that is missing" same empty -c no_such_list
same "list that is a directory" same empty -c directory
rm "$mixed"
same "escaped name that is gone" same empty -c list

# Write errors: the reason where coreutils gives one, for every mode.
both "standard output closed" 'md5sum abc >&-'
both "--help, standard output closed" 'md5sum --help >&-'
if [ -w /dev/full ]; then
    both "standard output full" 'md5sum abc empty > /dev/full'
    both "standard output full, --zero" 'md5sum -z abc > /dev/full'
    both "standard output full, --check" 'md5sum -c list > /dev/full'
    # More lines than the stdio buffer holds, many ready at once on several
    # threads: the last flush must still fail, and give its reason, in every
    # run (one run in two lost it when ready lines went out in one write).
    mkdir many_empty
    (cd many_empty && for i in $(seq 2000); do : > "e$i"; done)
    both "standard output full, --zero, past the stdio buffer" '
        for run in 1 2 3 4 5 6 7 8; do md5sum -z many_empty/* > /dev/full; done'
    rm -r many_empty
    for option in --help --version; do
        want=0 got=0
        md5sum $option > /dev/full 2> want.err || want=$?
        ours $option > /dev/full 2> got.err || got=$?
        [ "$want" = "$got" ] && cmp -s want.err got.err || fail "$option, standard output full: status $got, coreutils $want"
        counted
    done
fi

# Hostile but ordinary ways to run it: each file must read as it would alone.
printf 'hello\n' > a
printf 'world\n' > b
head -c 4194305 /dev/urandom > big
both "standard input closed" 'md5sum - a <&-'
both "standard input closed, list from it" 'md5sum -c - <&-'
both "standard input closed, a list read from a file" 'md5sum -c list <&-'
both "one pipe named twice" 'cat big | md5sum - /dev/stdin'
both "standard input and a file named by /dev/fd" 'cat big | md5sum a /dev/fd/0 b - < big'
both "a character device between files" 'md5sum a /dev/null b'
both "/proc files in turn" 'md5sum a /proc/self/fdinfo/0 b | sed "s/^[0-9a-f]*/x/"'
both "named pipes written one after the other" '
    rm -f p1 p2; mkfifo p1 p2
    timeout 20 md5sum a p1 p2 b & timeout 20 sh -c "cat big > p1; cat b > p2"
    wait'
# 40 files against a limit of 12 descriptors (an emulator takes a few).
mkdir low
i=0
while [ $i -lt 40 ]; do head -c $((i * 1000)) big > "low/$i"; i=$((i + 1)); done
both "a low descriptor limit" 'ulimit -n 12; md5sum low/*'
md5sum low/* > low.list
both "a low descriptor limit, --check" 'ulimit -n 12; md5sum -c low.list'
both "| head ends it" 'timeout 20 md5sum a big b /dev/zero | head -1; echo "pipeline status $?"'
both "lines and messages in order on a terminal" 'script -qec "md5sum a missing b; md5sum -c -w low.list mixed_list" /dev/null'
both "a list from a pipe is answered line by line" '
    { echo "b1946ac92492d2347c6235b4d2611184  a"; n=0
      while [ ! -e answered ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
      [ -e answered ] || echo "no answer before the next line" >&2
      echo "591785b794601e212b260e25925636fd  b"; } |
    md5sum -c | while read -r line; do echo "$line"; touch answered; done
    rm -f answered'

# SIGPIPE ignored and the reader gone: a failed write ends nothing; later
# files are still read and their messages shown, then "write error".
# The reader closes its end and leaves a mark before the tool starts, so
# that no load on the machine lets a write through.
both "SIGPIPE ignored, the reader gone" '
    rm -f reader_gone
    (trap "" PIPE; until [ -e reader_gone ]; do sleep 0.01; done
     md5sum a missing big directory b; echo "status $?" >&2) | { exec 0<&-; : > reader_gone; }
    rm -f reader_gone'
both "SIGPIPE ignored, the reader gone, --check" '
    rm -f reader_gone
    (trap "" PIPE; until [ -e reader_gone ]; do sleep 0.01; done
     md5sum -c mixed_list; echo "status $?" >&2) | { exec 0<&-; : > reader_gone; }
    rm -f reader_gone'

# A file is read as it stands at its turn: whatever the tool wrote before it,
# to standard output or standard error, under any name, is in it.
mkdir turn
printf 1 > turn/a; printf 2 > turn/b; printf 3 > turn/c; printf 4 > turn/d
both "the output file among the inputs" 'cd turn; rm -f sums; md5sum * > sums; md5sum * > sums; cat sums'
both "the output file appended to, twice among the inputs" '
    cd turn; rm -f log; md5sum a log b >> log; md5sum a log missing log b >> log; cat log'
both "the error log among the inputs" '
    cd turn; rm -f errlog; md5sum a missing errlog b missing errlog 2> errlog; cat errlog'
both "a hard link to the output file" '
    cd turn; rm -f sums hard; : > sums; ln sums hard; md5sum a b hard c > sums; cat sums'
both "the output file among the inputs, --zero" '
    cd turn; rm -f sums; md5sum -z a b sums c sums > sums; cat sums'
# What the first check below has written when it reaches turn/out.
{ md5sum turn/a turn/b; printf 'turn/a: OK\nturn/b: OK\n' | md5sum | sed 's|-$|turn/out|'; md5sum turn/c; } > turn.list
both "the output file in a list" 'rm -f turn/out; md5sum -c turn.list > turn/out; md5sum -c turn.list >> turn/out; cat turn/out'

# Links, which the tool follows one by one to see where they end (sub/f
# beside links/ is where a relative link would wrongly lead from links/).
mkdir -p links/sub links/other sub
printf linked > links/sub/f
printf decoy > sub/f
ln -s loop links/loop
ln -s nowhere links/dangling
ln -s sub links/folder
ln -s ../sub/f links/other/relative
ln -s other/relative links/chain
ln -s "$PWD/links/chain" links/absolute
ln -s folder/f links/through_folder
both "links: relative, chained, absolute, through a folder link, looping, dangling" '
    cd links; md5sum other/relative chain absolute through_folder sub/f loop dangling folder ./chain'

# Names of the tool's own descriptors, in any spelling: each gives the
# caller's descriptor, or "No such file or directory" where the caller closed
# it, as it would from a tool that opens one file at a time. Many files come
# first, so that the tool has files of its own open on those numbers (an
# emulator takes a few numbers first).
ln -s /proc/self/fd/6 turn/link6
both "descriptor names, the descriptors closed" '
    cd turn; rm -f own8; ln -s /proc/$$/fd/8 own8
    exec md5sum a b c d a b c d a b c d /dev//fd/3 //dev/fd/4 /dev/./fd/5 link6 /proc/self/fd/7 own8 \
        /proc/thread-self/fd/9 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-'
both "descriptor names from inside /dev" 'dir=$PWD/turn; cd /dev; md5sum "$dir/a" "$dir/b" "$dir/c" fd/3 fd/4 fd/5 fd/6 3>&- 4>&- 5>&- 6>&-'
both "descriptor names, the caller's descriptors open" 'cd turn; md5sum a b c /dev//fd/3 /dev/./fd/4 3< d 4< /dev/null'
both "descriptor names in a list" "cd turn
    { md5sum a b c d a b c d; for fd in 4 5 6 7 8 9; do md5sum < a | sed \"s|-\$|/dev//fd/\$fd|\"; done; } > ../fd.list
    md5sum -c ../fd.list 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-"

# Standard descriptors that the caller closed, under every name that leads
# to them, hashing and checking, on several numbers of threads: each is "No
# such file or directory", as from a tool that opens one file at a time,
# never a file the tool holds for itself. (pidN leads to /proc/$$/fd/N,
# where $$ is the tool's process: it is run by exec.)
ln -s /dev/stdin turn/in_link
ln -s in_link turn/in_chain
ln -s /proc/self/fd/1 turn/out_link
ln -s /dev/fd/2 turn/error_link
names0='/dev/stdin /dev/fd/0 /proc/self/fd/0 /dev//fd/0 /proc/thread-self/fd/0 pid0 in_link in_chain'
names1='/dev/stdout /dev/fd/1 /proc/self/fd/1 /dev/./fd/1 pid1 out_link'
names2='/dev/stderr /dev/fd/2 /proc/self/fd/2 //dev/fd/2 pid2 error_link'
{ md5sum turn/a turn/b | sed 's|turn/||'
  for name in $names0 $names1 $names2; do echo "d41d8cd98f00b204e9800998ecf8427e  $name"; done
  md5sum turn/c | sed 's|turn/||'; } > closed.list
for threads in 1 2 3 8 64; do
    run="cd turn; for fd in 0 1 2; do ln -sf /proc/\$\$/fd/\$fd pid\$fd; done; MD5SUM_THREADS=$threads exec md5sum"
    both "standard input closed, its names, $threads threads" "$run a b $names0 c a b c d <&-"
    both "standard input closed, its names, --tag -z, $threads threads" "$run --tag -z a $names0 b <&-"
    both "standard output closed, its names, $threads threads" "$run a b $names1 c a b c d >&-"
    both "standard error closed, its names, $threads threads" "$run a b $names2 c a b c d 2>&-"
    both "all three closed, $threads threads" "$run a $names0 $names1 $names2 b <&- >&- 2>&-"
    both "standard input closed, a list naming it, $threads threads" "$run -c ../closed.list <&-"
    both "standard output closed, a list naming it, $threads threads" "$run -c ../closed.list >&-"
    both "standard error closed, a list naming it, $threads threads" "$run -c ../closed.list 2>&-"
    both "standard input closed, lists named by it, $threads threads" "$run -c ../closed.list /dev/stdin in_chain /proc/self/fd/0 <&-"
done

# A memory limit: where buffers, lanes or threads cannot all be had, the
# tool runs with fewer, down to one thread and one file at a time, and
# writes what coreutils writes.
if [ "${MD5SUM_TEST_MEMORY_LIMITS-}" = yes ]; then
    for limit in 8000 12000 20000 80000; do
        for threads in 1 2 3 8 64; do
            both "ulimit -v $limit, $threads threads" \
                "ulimit -v $limit; MD5SUM_THREADS=$threads md5sum orders1700000 \$(cat mixed.names) orders12000"
            both "ulimit -v $limit, $threads threads, --check" \
                "ulimit -v $limit; MD5SUM_THREADS=$threads md5sum -c mixed.gaps"
        done
    done
fi

# A regular file swapped, between the check of its name and its open, for
# each other kind of thing a name may lead to (device nodes only as root),
# then put back before its turn, or left there. The tool built with hooks
# swaps it at that very moment, from MD5SUM_HOOK_CHECKED, and puts it back
# from MD5SUM_HOOK_ALONE, run just before a name is opened in its turn.
# Coreutils opens it only in its turn: it meets the file put back, or the
# thing left there, made before it starts. Either way the tool must give
# what coreutils gives, and never hang or read the thing out of turn.
if [ -n "${MD5SUM_HOOKED-}" ]; then
    kinds="fifo socket directory"
    [ "$(id -u)" != 0 ] || kinds="zero null $kinds"
    mkdir swap
    printf 1 > swap/g
    printf 2 > swap/h
    hooked_path="$PWD/hooked:$PATH"
    swaps=0
    for threads in 1 2 3 8; do
        for kind in $kinds; do
            for content in abc ''; do
                for left in no yes; do
                    # Both would read /dev/zero for ever.
                    [ "$kind$left" != zeroyes ] || continue
                    # The FIFO's writer opens it by a name of its own, fresh
                    # for each run: by f it could open the file put back in
                    # its place, or a later run's FIFO, if it starts late.
                    swaps=$((swaps + 1))
                    case $kind in
                    zero) make='mknod f c 1 5' ;;
                    null) make='mknod f c 1 3' ;;
                    fifo) make="rm -f fifo$swaps; mkfifo fifo$swaps; ln fifo$swaps f; { timeout 20 sh -c 'echo data > fifo$swaps' > /dev/null 2>&1 & }" ;;
                    socket) make='python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"f\")"' ;;
                    directory) make='mkdir f' ;;
                    esac
                    put_back=
                    [ "$left" = yes ] || put_back='[ "$1" != f ] || [ ! -e f.saved ] || { rm -r f; mv f.saved f; }'
                    want=0 got=0
                    (cd swap; rm -rf f f.saved; printf %s "$content" > f
                     [ "$left" = no ] || sh -c "mv f f.saved; $make"
                     exec timeout 20 md5sum g f h) > want.out 2> want.err || want=$?
                    (cd swap; rm -rf f f.saved; printf %s "$content" > f
                     MD5SUM_THREADS=$threads MD5SUM_HOOK_CHECKED="[ \"\$1\" != f ] || { mv f f.saved; $make; }" \
                         MD5SUM_HOOK_ALONE=$put_back PATH=$hooked_path exec timeout 20 md5sum g f h) \
                        > got.out 2> got.err || got=$?
                    compared "'$content' swapped for a $kind after its check, left there: $left, $threads threads"
                done
            done
        done
    done
    rm -rf swap

    # A thread made slow, as if it shared its CPU with other work: the
    # helpers, or the first thread, sleep before each round. Files that the
    # slow thread holds are shared out to the idle ones, part read; the
    # output stays that of coreutils, in order.
    for threads in 2 3 8; do
        for slow in HELPERS FIRST; do
            for arguments in "orders many/* orders1700000 orders150000 orders0 orders3 abc" "-c orders.gaps"; do
                want=0 got=0
                # shellcheck disable=SC2086 # the arguments are words
                md5sum $arguments > want.out 2> want.err || want=$?
                # shellcheck disable=SC2086
                env MD5SUM_THREADS="$threads" MD5SUM_HOOK_SLOW_$slow=2 PATH="$hooked_path" md5sum $arguments \
                    > got.out 2> got.err || got=$?
                compared "$slow made slow, $threads threads: $arguments"
            done
        done
    done
fi

# A list of one good line and very many bad ones: memory stays put.
# (AddressSanitizer keeps freed memory aside, up to 256 MiB, unless told not to.)
rss() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0" \
        /usr/bin/time -f %M sh -c 'PATH="$1" md5sum -c -w "$2"' sh "$ours_path" "$1" 2>&1 >/dev/null | tail -1
}
{ echo "b1946ac92492d2347c6235b4d2611184  a"; seq 1 3000; } > few_bad
{ echo "b1946ac92492d2347c6235b4d2611184  a"; seq 1 300000; } > many_bad
few=$(rss few_bad) many=$(rss many_bad)
[ "$many" -lt $((few + 8192)) ] || fail "-c -w over 300,000 bad lines: $many KiB at most, against $few KiB for 3,000"
counted

# Lines that the table of coreutils' behaviour pinned down.
both "a bad digest decides no line form" \
    "printf 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz a\nb1946ac92492d2347c6235b4d2611184  a\n' | md5sum -c"
both "--tag after --text" 'md5sum -t --tag a'
both "--text after --tag" 'md5sum --tag -t a'
both "a NUL inside an escaped name" "printf '\\\\%s  a\\0junk\\n' b1946ac92492d2347c6235b4d2611184 | md5sum -c"
both "a NUL inside an escaped tagged name" "printf '\\\\MD5 (a\\0x) = %s\\n' b1946ac92492d2347c6235b4d2611184 | md5sum -c"
want=0 got=0
"$PWD/theirs/md5sum" missing --bad > want.out 2> want.err || want=$?
"$PWD/named/md5sum" missing --bad > got.out 2> got.err || got=$?
sed "s|/theirs/|/named/|g" want.err > want.named
[ "$want" = "$got" ] && cmp -s want.named got.err || fail "the name it was run as: $(cat got.err)"
counted
for arguments in "missing a" --bad; do
    want=0 got=0
    # shellcheck disable=SC2086 # the arguments are words
    perl -e "$run_unnamed" "$PWD/theirs/md5sum" $arguments > want.out 2> want.err || want=$?
    # shellcheck disable=SC2086
    unnamed/md5sum $arguments > got.out 2> got.err || got=$?
    [ "$want" = "$got" ] && cmp -s want.out got.out && cmp -s want.err got.err ||
        fail "an empty program name, $arguments: $(cat got.err)"
    counted
done
for abbreviation in --t --s --st --q; do
    both "ambiguous $abbreviation" "md5sum $abbreviation a"
done
# Random names built from the characters that quoting treats each in its own
# way (none of them exists, so each gives a message to compare).
awk 'BEGIN {
    n = split("a,\047,\001,\n,\303\251,\303, ,\",$,\\,#,~,\177,{,=,:,*", chars, ",")
    srand(29)
    for (i = 0; i < 2000; i++) {
        name = ""
        for (length_left = 1 + int(rand() * 6); length_left > 0; length_left--)
            name = name chars[1 + int(rand() * n)]
        printf "%s%c", name, 0
    }
}' > random_names
# MD5SUM_TEST_LOCALES: where the tool cannot load C.UTF-8 (a big-endian
# guest under qemu reads the host's little-endian locale files), "C" only.
for locale in ${MD5SUM_TEST_LOCALES:-C C.UTF-8}; do
    both "quoting in messages, $locale" "LC_ALL=$locale; export LC_ALL
        for name in '}' '{' 'x}' \"x'*\" \"x'#y\" \"#x'\" \"~x'\" \"it's x\" 'a:b' \"x'y:\" \"x'%\" \"x'{\" \"'\" \
                    \"x'?\" 'x?' \"x'=\" \"x'\\\\\" \"x'!\" \"x'@\" 'tab	x' 'a b' '\$x' '#' 'x#' '~' 'x~' '' \
                    \"\$(printf 'del\\177')\" \"\$(printf '\\303\\251')\" \"\$(printf '\\303\\251')'\" \
                    \"\$(printf '\\303\\251\\001')\" \"\$(printf '\\351x')\" \"\$(printf 'x\\342\\202')\"; do
            md5sum -- \"\$name\" || :
        done"
    both "quoting random names, $locale" "LC_ALL=$locale xargs -0 md5sum < random_names"
    # A name with a single quote that ends in a byte needing $'...' takes
    # its own turns in coreutils' quoting: a quote before the escape, an
    # escape first, a quote first, a multibyte character first; and none
    # where the escape comes only before the quote or the name ends printable.
    both "quoting a single quote and a last escape, $locale" "LC_ALL=$locale; export LC_ALL
        printf \"a'b\\n\\0\\001'\\001\\0'\\n\\0\\303\\251'\\001\\0\\001'\\0a'\\001b\\0\" | xargs -0 md5sum"
done

echo "md5sum: $((cases - failures)) passed, $failures failed"
[ "$failures" = 0 ]
