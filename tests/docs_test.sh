#!/bin/sh
# SPDX-License-Identifier: MIT
# docs_test.sh: the manual pages and the README say what the commands do
# about exit statuses and syncing.
#  - Exit statuses: the number that dbz(1)'s EXIT STATUS gives each kind of
#    outcome (success, negative answer, usage error, operational failure),
#    and quorlin(1)'s (end of input, usage error, start-up failure, a stop
#    signal), is read from the page; the README must give the same numbers;
#    then a case of each kind is run and must exit with the documented one.
#  - Syncing: a recording quorlin run is traced, and its syncs must come in
#    the documented order (the history's lines, then the .pag, then the
#    .dir); lines stamped long ago that lie past what the .dir covers must
#    be stored by dbz repair, which the pages say goes by the covered offset
#    and not by the stamps; and no page may say that nothing is synced.
# usage: docs_test.sh sourcedir bindir
set -eu
src=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
quorlin=$bin/quorlin
dbz=$bin/dbz
status=0

fail() {
	echo "docs_test: $*" >&2
	status=1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/dbz-docs.XXXXXX")
holder=""
feeder=""
cleanup() {
	for pid in $holder $feeder; do
		kill "$pid" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT

# section PAGE NAME: the text of the .SH section NAME of a page.
section() {
	sed -n "/^\.SH \"$2\"/,/^\.SH /p" "$src/docs/$1" | sed '1d;$d'
}

# The statuses dbz(1) gives: ".TP", the number, then the text that begins
# with the kind's name.
section dbz.1 "EXIT STATUS" | awk '/^\.TP/ { getline; n = $0; getline; print n ":" $0 }' >"$work/dbz.statuses"
# documented KIND: the status dbz(1) gives the kind of outcome whose text
# begins with KIND.
documented() {
	n=$(grep -i ":$1" "$work/dbz.statuses" | cut -d: -f1)
	if [ -z "$n" ]; then
		fail "dbz.1: EXIT STATUS names no status for \"$1\""
		echo none
	else
		echo "$n"
	fi
}
ok=$(documented success)
no=$(documented "a negative answer")
usage=$(documented "a usage error")
op=$(documented "an operational failure")
readme=$(tr '\n' ' ' <"$src/README.md")
for pair in "$ok:success" "$no:a negative answer" "$usage:a usage error" "$op:an operational failure"; do
	n=${pair%%:*} kind=${pair#*:}
	echo "$readme" | grep -q "dbz exits.* $n on $kind" ||
		fail "README.md does not say that dbz exits $n on $kind, as dbz.1 does"
done

# quorlin(1): "exits N when standard input is exhausted", "It exits N on a
# usage error, when the spool directory, the history file ..."
qpage=$(section quorlin.1 "EXIT STATUS" | tr '\n' ' ')
qend=$(echo "$qpage" | sed -n 's/.*exits \([0-9]*\) when standard input is exhausted.*/\1/p')
qusage=$(echo "$qpage" | sed -n 's/.*exits \([0-9]*\) on a usage error.*/\1/p')
echo "$qpage" | grep -q "the history file" || fail "quorlin.1: EXIT STATUS says nothing of start-up failures"
echo "$qpage" | grep -q "dies of that signal" || fail "quorlin.1: EXIT STATUS says nothing of the stop signals"
[ -n "$qend" ] && [ -n "$qusage" ] || fail "quorlin.1: EXIT STATUS gives no status for end of input or a usage error"
echo "$readme" | grep -q "quorlin exits $qend at end of input and $qusage on a usage error or a start-up failure" ||
	fail "README.md does not give quorlin's statuses as quorlin.1 does ($qend, $qusage)"

# dbz(1)'s SYNOPSIS gives each command as "dbz help" does: the page's
# lines, the font escapes taken out, against the usage lines of the help.
section dbz.1 SYNOPSIS | sed -e 's/\\f[BIR]//g' -e 's/\\-/-/g' -e 's/\\ / /g' |
	awk '/^\.HP/ { if (line != "") print line; line = ""; next }
	     /^\./ { next }
	     { line = line == "" ? $0 : line " " $0 }
	     END { if (line != "") print line }' >"$work/synopsis"
"$dbz" help | sed -n -e 's/^usage: //p' -e 's/^       dbz /dbz /p' >"$work/usage"
if ! cmp -s "$work/synopsis" "$work/usage"; then
	fail "dbz.1's SYNOPSIS is not what dbz help prints: $(diff "$work/usage" "$work/synopsis" | tr '\n' ' ')"
fi
# The .dir's lines (three, and the optional fourth of what the index
# covers) are described once, in dbz(5); the other pages point there.
for page in dbz.1 dbz.3 quorlin.1; do
	! grep -qi 'three lines' "$src/docs/$page" ||
		fail "$page counts the .dir's lines; dbz.5 describes them"
done
grep -q '^Three lines of text, and a fourth' "$src/docs/dbz.5" ||
	fail "dbz.5 does not give the .dir's three lines and the optional fourth together"

# A history of three IDs, its index, a spool.
cd "$work"
mkdir spool
printf '<a1@example.org>\t1765370000~-\n<b2@example.org>\t1765370000~-\n<c3@example.org>\t1765370000~-\n' >history
"$dbz" build -q history || fail "dbz build of the test history failed"

# expect STATUS LABEL COMMAND...: the command exits with STATUS.
expect() {
	want=$1 label=$2
	shift 2
	set +e
	"$@" </dev/null >"$work/out" 2>&1
	got=$?
	set -e
	[ "$got" = "$want" ] || fail "$label: exit status $got, where the documentation says $want ($*)"
}
expect "$ok" "dbz lookup of a recorded ID (success)" "$dbz" lookup history '<a1@example.org>'
expect "$ok" "dbz check of an index that agrees (success)" "$dbz" check history
expect "$ok" "dbz stats -b of a healthy index (success)" "$dbz" stats -b history
expect "$no" "dbz lookup of an unknown ID (negative answer)" "$dbz" lookup history '<zz@example.org>'
expect "$usage" "an unknown dbz subcommand (usage error)" "$dbz" frobnicate history
expect "$usage" "a bad number (usage error)" "$dbz" build -e many history
expect "$usage" "a missing argument (usage error)" "$dbz" lookup
expect "$op" "a history that cannot be read (operational failure)" "$dbz" lookup "$work/none" '<a1@example.org>'
expect "$qend" "quorlin at end of input" "$quorlin" -h "$work/history" -s "$work/spool"
expect "$qusage" "quorlin with an unknown option (usage error)" "$quorlin" -x -h "$work/history" -s "$work/spool"
expect "$qusage" "quorlin without its history (start-up failure)" "$quorlin" -h "$work/none" -s "$work/spool"
expect "$qusage" "quorlin without its spool (start-up failure)" "$quorlin" -h "$work/history" -s "$work/none"

# The lock not had in time: a real process holds it (flock(1) takes the
# same flock(2) lock, and the process it becomes keeps it), and a command
# told to wait 0 seconds gives up.
if command -v flock >/dev/null 2>&1; then
	sh -c 'exec 9<history && flock -x 9 && exec sleep 60' &
	holder=$!
	inode=$(stat -c %i history)
	tries=0
	until grep -qs "FLOCK.*WRITE .*:$inode " /proc/locks || [ $tries -ge 100 ]; do
		sleep 0.05
		tries=$((tries + 1))
	done
	expect "$op" "the lock not had within -w 0 (operational failure)" "$dbz" check -w 0 history
	kill "$holder"
	wait "$holder" 2>/dev/null || true
	holder=""
fi

# An index that lacks a line (written after the index, as a crashed writer
# leaves it): a negative answer from check and from stats -b.
printf '<d4@example.org>\t1765370000~-\n' >>history
expect "$no" "dbz check of an index that lacks a line (negative answer)" "$dbz" check history
expect "$no" "dbz stats -b of an index that lacks a line (negative answer)" "$dbz" stats -b history
# ... which dbz repair stores although the line is stamped long before the
# .dir was written: repair starts where the .dir says the index ends.
touch -d '2 days ago' history
expect "$ok" "dbz repair of a line stamped long ago" "$dbz" repair history
expect "$ok" "dbz lookup of the line repair stored" "$dbz" lookup history '<d4@example.org>'
for page in quorlin.1 dbz.1 dbz.5; do
	! grep -qi 'stamped after the' "$src/docs/$page" ||
		fail "$page says that repair reads the lines stamped after the .dir's time; it starts from the covered offset"
done

# A stop signal: quorlin dies of it. Its input is a pipe kept open by a
# process of ours, so that the run is idle in its wait for input.
mkfifo feed
sleep 60 >feed &
feeder=$!
"$quorlin" -h "$work/history" -s "$work/spool" <feed >/dev/null 2>&1 &
run=$!
sleep 0.3
kill -TERM "$run" 2>/dev/null || fail "quorlin ended before the signal came"
set +e
wait "$run"
got=$?
set -e
[ "$got" = $((128 + 15)) ] || fail "quorlin on SIGTERM: status $got, not death by the signal as quorlin.1 says"
kill "$feeder" 2>/dev/null || true
feeder=""

# Syncing: what the pages say is synced is synced, in their order.
for doc in docs/quorlin.1 docs/dbz.1 docs/dbz.5 docs/dbz.3 README.md docs/design.md; do
	! grep -qi 'nothing is synced' "$src/$doc" || fail "$doc says that nothing is synced"
done
if command -v strace >/dev/null 2>&1; then
	printf '<e5@example.org>\n<f6@example.org>\n' >ids
	# LeakSanitizer cannot stop a traced process: its check is left out
	# of this run in a sanitized build.
	ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
		strace -f -y -o "$work/trace" -e trace=fsync,fdatasync \
		"$quorlin" -h "$work/history" -s "$work/spool" <ids >/dev/null 2>"$work/err" ||
		fail "the traced quorlin run failed: $(cat "$work/err")"
	# The order of the syncs: each one's file, as strace -y names it.
	sed -n 's/.*\(fsync\|fdatasync\)([0-9]*<\([^>]*\)>.*/\1 \2/p' "$work/trace" |
		sed "s|$work/||" >"$work/syncs"
	printf 'fdatasync history\nfdatasync history.pag\nfsync history.dir\n' >"$work/want"
	diff -u "$work/want" "$work/syncs" >"$work/diff" ||
		fail "a recording run's syncs are not the history, the .pag, then the .dir: $(cat "$work/diff")"
	grep -q "syncs the history's new lines first, then the index's slots" "$src/docs/quorlin.1" ||
		fail "quorlin.1 does not give the order of a checkpoint's syncs"
else
	echo "docs_test: strace is not installed; the syncs were not traced"
fi

exit $status
