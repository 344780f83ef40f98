#!/bin/sh
# SPDX-License-Identifier: MIT
# expire_bench.sh: dbz expire of a history of ten million lines against
# what it replaces by hand: copying the history (cp) and dbz build of the
# expired result. Time and peak memory, the median of several runs.
#
# usage: bench/expire_bench.sh [builddir [runs [lines]]]
#
# The history (default 10,000,000 lines) is made once under $BENCH_DIR
# (default /tmp/quorlin-expire-bench): realistic IDs and one or two
# locations a line, arrivals spread evenly over the last 30 days, so that
# the expiry (-d 15 -r 20) drops a third of the lines and strips a sixth.
# The article paths go to /dev/null (-a), as the files do not exist. Each
# run, in turn: cp of the history (timed), dbz build of the copy (the old
# index), dbz expire of it (timed), a copy of the result and dbz build of
# that (timed). Elapsed seconds from /usr/bin/time, peak resident memory
# from its "Maximum resident set size".
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
runs=${2:-3}
lines=${3:-10000000}
work=${BENCH_DIR:-/tmp/quorlin-expire-bench}
dbz=$build/bin/dbz

. "$top/bench/prepare.sh"
releasebuild "$build" dbz-command
mkdir -p "$work"

# The arrivals are relative to the time the history is made; it is made
# anew when older than a day, so that the split stays as described.
hist=$work/history.$lines
if [ ! -s "$hist" ] || [ -n "$(find "$hist" -mtime +0)" ]; then
	echo "making $hist ($lines lines)" >&2
	awk -v n="$lines" -v now="$(date +%s)" 'BEGIN {
		srand(1);
		span = 30 * 86400;
		for (i = 0; i < n; i++) {
			printf "<%d.%x@%s%d.Example.COM>\t%d~-\tcomp.lang.c/%d", i,
				int(rand() * 2147483647), (i % 3 == 0) ? "News" : "news",
				i % 97, now - span + int(i * (span / n)), i;
			if (i % 4 == 0)
				printf " news.software.b/%d", i;
			printf "\n";
		}
	}' >"$hist.tmp"
	mv "$hist.tmp" "$hist"
fi

median() {
	sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# timed NAME COMMAND...: runs the command under /usr/bin/time and appends
# its elapsed seconds and peak KiB to $work/NAME.secs and NAME.kb, and the
# peak of its anonymous memory (RssAnon, sampled every 50 ms: the resident
# size also counts the page-cache pages of the history the index maps) to
# NAME.anon.
timed() {
	name=$1
	shift
	/usr/bin/time -v "$@" 2>"$work/time.out" >"$work/$name.out" &
	tpid=$!
	peak=0
	while kill -0 "$tpid" 2>/dev/null; do
		for p in $(pgrep -P "$tpid"); do
			a=$(awk '/^RssAnon:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
			[ "${a:-0}" -gt "$peak" ] && peak=$a
		done
		sleep 0.05
	done
	wait "$tpid"
	echo "$peak" >>"$work/$name.anon"
	awk -F': ' '/Elapsed \(wall clock\)/ {
		n = split($2, t, ":"); s = 0;
		for (k = 1; k <= n; k++) s = s * 60 + t[k];
		print s }' "$work/time.out" >>"$work/$name.secs"
	awk -F': ' '/Maximum resident set size/ { print $2 }' \
		"$work/time.out" >>"$work/$name.kb"
}

for name in cp expire build; do
	: >"$work/$name.secs"
	: >"$work/$name.kb"
	: >"$work/$name.anon"
done
i=0
while [ "$i" -lt "$runs" ]; do
	rm -f "$work"/h "$work"/h.* "$work"/r "$work"/r.*
	timed cp cp "$hist" "$work/h"
	"$dbz" build -q "$work/h"
	timed expire "$dbz" expire -q -d 15 -r 20 -a 3 "$work/h" 3>/dev/null
	cp "$work/h" "$work/r"
	timed build "$dbz" build -q "$work/r"
	i=$((i + 1))
done
cat "$work/expire.out"

for name in cp expire build; do
	eval "${name}_s=\$(median <\"$work/$name.secs\")"
	eval "${name}_kb=\$(median <\"$work/$name.kb\")"
	eval "${name}_anon=\$(median <\"$work/$name.anon\")"
done
size=$(awk 'NR == 1 { print $3 }' "$work/h.dir")
printf '%-16s : %8.2f s, %8d KiB peak, %8d KiB anonymous\n' "cp" "$cp_s" "$cp_kb" "$cp_anon"
printf '%-16s : %8.2f s, %8d KiB peak, %8d KiB anonymous\n' "build of result" \
	"$build_s" "$build_kb" "$build_anon"
printf '%-16s : %8.2f s, %8d KiB peak, %8d KiB anonymous (table %d slots, %d KiB)\n' \
	"expire" "$expire_s" "$expire_kb" "$expire_anon" "$size" "$((size * 8 / 1024))"
printf '%-16s : %8.2f (goal: at most 1.5), median of %s runs, %s lines\n' \
	"expire/(cp+build)" "$(echo "$expire_s $cp_s $build_s" | awk '{ print $1 / ($2 + $3) }')" \
	"$runs" "$lines"
rm -f "$work"/h "$work"/h.* "$work"/r "$work"/r.*
