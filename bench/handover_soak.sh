#!/bin/sh
# SPDX-License-Identifier: MIT
# handover_soak.sh: a quorlin run fed slowly for minutes, as a news server's
# channel feed would be, while dbz expire and dbz check come every so often;
# prints how long each maintainer waited for the lock, and checks at the end
# that every fed ID is in the history in force once and found by its index.
#
# usage: bench/handover_soak.sh bindir [seconds [interval]]
#   seconds   how long the feed runs (default 180)
#   interval  seconds between maintenance commands (default 20)
set -eu
bin=$(cd "$1" && pwd)
secs=${2:-180}
every=${3:-20}
work=${SOAK_DIR:-/tmp/quorlin-soak}
rm -rf "$work"
mkdir -p "$work/spool"
h=$work/spool/history
: >"$h"
"$bin/dbz" create -e 100000 "$h"
failed=0

# The feed: one new ID every 50 ms for $secs seconds.
n=$((secs * 20))
awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "<soak%d@example.org>\n", i }' >"$work/ids"
( while read -r id; do echo "$id"; sleep 0.05; done <"$work/ids" ) |
	timeout $((secs * 3)) "$bin/quorlin" -s "$work/spool" -h history >"$work/log" 2>"$work/err" &
feeder=$!

worst=0
i=0
start=$(date +%s)
while [ $(($(date +%s) - start)) -lt "$secs" ]; do
	sleep "$every"
	i=$((i + 1))
	if [ $((i % 2)) = 1 ]; then what="expire"; else what="check"; fi
	a=$(date +%s.%N)
	rc=0
	if [ "$what" = expire ]; then
		timeout 60 "$bin/dbz" expire -q -w 30 -s "$work/spool" "$h" >/dev/null \
			2>>"$work/maint.err" || rc=$?
	else
		timeout 60 "$bin/dbz" check -w 30 "$h" >/dev/null 2>>"$work/maint.err" || rc=$?
	fi
	b=$(date +%s.%N)
	took=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b - a }')
	printf '%4ds  dbz %-6s status %d, %.2f s (lock wait and work)\n' \
		$(($(date +%s) - start)) "$what" "$rc" "$took"
	[ "$rc" = 0 ] || failed=$((failed + 1))
	worst=$(awk -v t="$took" -v w="$worst" 'BEGIN { print (t > w ? t : w) }')
done
wait "$feeder" || { echo "soak: quorlin failed: $(cat "$work/err")"; exit 1; }

fed=$(wc -l <"$work/ids")
lines=$(cut -f1 "$h" | sort | uniq -c | awk '$1 == 1' | wc -l)
dups=$(cut -f1 "$h" | sort | uniq -d | wc -l)
found=$("$bin/dbz" lookup "$h" - <"$work/ids" | wc -l)
"$bin/dbz" check "$h" >"$work/check" 2>&1 && clean=yes || clean=no
echo "soak: $fed IDs fed over ${secs} s; $lines in the history once, $dups twice;" \
	"$found found by the index; dbz check clean: $clean; slowest maintainer $worst s;" \
	"$failed maintainers failed"
echo "soak: quorlin's standard error: $(sort "$work/err" | uniq -c | tr '\n' ';')"
[ "$failed" = 0 ] && [ "$lines" = "$fed" ] && [ "$dups" = 0 ] && [ "$found" = "$fed" ] && [ "$clean" = yes ]
