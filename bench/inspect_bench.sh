#!/bin/sh
# SPDX-License-Identifier: MIT
# inspect_bench.sh: time, peak memory, page faults and system calls of dbz
# stats and dbz check on a large history (ten million lines by default),
# beside those of dbz build of the same history, which reads the history
# once and probes for every line as they do.
#
# usage: bench/inspect_bench.sh [builddir [lines [runs]]]
#
# The history is made once under $BENCH_DIR (default
# /tmp/quorlin-inspect-bench) and reused. Each round builds the index anew
# and then runs stats and check on it, `runs` rounds (default 5); the
# medians of the elapsed time, the processor time (user and system), the
# peak resident memory and the minor and major faults are printed, with each
# command's times over the build's, and the system-call count of one run
# when strace is installed (BENCH_STRACE=0 skips it; it slows the run it
# counts several times over). On a shared machine the processor time and
# the call count drift far less than the elapsed time.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
lines=${2:-10000000}
runs=${3:-5}
work=${BENCH_DIR:-/tmp/quorlin-inspect-bench}
dbz=$build/bin/dbz

. "$top/bench/prepare.sh"
releasebuild "$build" dbz-command
mkdir -p "$work"
hist=$work/history.$lines

# A history in the tool's own line format: message IDs with mixed-case
# hosts, a date field and one or two article locations.
if [ ! -s "$hist" ]; then
	echo "making $hist ($lines lines)" >&2
	awk -v n="$lines" 'BEGIN {
		srand(1);
		for (i = 0; i < n; i++) {
			host = (i % 3 == 0) ? "News" : "news";
			printf "<%d.%x@%s%d.Example.COM>\t%d~-\tcomp.lang.c/%d", \
				i, int(rand() * 2147483647), host, i % 97, 1700000000 + i, i;
			if (i % 4 == 0)
				printf " alt.test/%d", i;
			printf "\n";
		}
	}' >"$hist.tmp"
	mv "$hist.tmp" "$hist"
fi

median() {
	sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# One round: build, then stats and check of what it built.
round=0
while [ "$round" -lt "$runs" ]; do
	for cmd in build stats check; do
		opts=""
		[ "$cmd" = build ] && opts=-q
		# shellcheck disable=SC2086 # opts is empty or one option
		/usr/bin/time -f "%e %U %S %M %R %F" -a -o "$work/times.$cmd.$$" \
			"$dbz" $cmd $opts "$hist" >/dev/null
	done
	round=$((round + 1))
done

echo "history: $lines lines, $(wc -c <"$hist") bytes;" \
	"index: $(wc -c <"$hist.pag") bytes of .pag; $runs rounds of build, stats, check;" \
	"$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for f in /sys/block/*/queue/read_ahead_kb; do
	d=${f#/sys/block/}
	printf '%s=%s ' "${d%%/*}" "$(cat "$f")"
done
echo "(read_ahead_kb); transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled)"
for cmd in build stats check; do
	times=$work/times.$cmd.$$
	secs=$(cut -d' ' -f1 "$times" | median)
	cpu=$(awk '{ print $2 + $3 }' "$times" | median)
	peak=$(cut -d' ' -f4 "$times" | median)
	minor=$(cut -d' ' -f5 "$times" | median)
	major=$(cut -d' ' -f6 "$times" | median)
	[ "$cmd" = build ] && { bsecs=$secs; bcpu=$cpu; }
	calls=""
	if [ "${BENCH_STRACE:-1}" != 0 ] && command -v strace >/dev/null 2>&1; then
		opts=""
		[ "$cmd" = build ] && opts=-q
		# shellcheck disable=SC2086
		strace -f -c -o "$work/strace.$$" "$dbz" $cmd $opts "$hist" >/dev/null
		calls=" $(awk '$NF == "total" { print $4 }' "$work/strace.$$") syscalls"
		rm -f "$work/strace.$$"
	fi
	rm -f "$times"
	printf '%-6s : %7.2f s elapsed (%.2fx build)  %7.2f s cpu (%.2fx)  %8d KiB peak  faults %d minor %d major%s\n' \
		"$cmd" "$secs" "$(echo "$secs $bsecs" | awk '{ print $1 / $2 }')" \
		"$cpu" "$(echo "$cpu $bcpu" | awk '{ print $1 / $2 }')" \
		"$peak" "$minor" "$major" "$calls"
done
