#!/bin/bash
# SPDX-License-Identifier: MIT
# maintenance_bench.sh: the dbz command's whole-index passes on one
# history: build, rebuild, check, stats, stats -b and repair -a. For each,
# the median of `runs` runs of the wall time and the CPU time (user +
# system), the peak of the process's own memory (RssAnon) and, apart from
# it, of the history's and the program's mapped pages (RssFile, sampled
# from /proc every 20 ms), and from one more run under strace -c the
# number of system calls. The machine's load is printed first.
#
# usage: bench/maintenance_bench.sh DBZ HISTORY [runs]
#   DBZ      the dbz command to measure
#   HISTORY  a history file; it is copied beside itself as HISTORY.bench and
#            indexed there (for instance the history of
#            ../shared/peers/gen.py N DIR)
set -u
dbz=$1
src=$2
runs=${3:-3}
h=$src.bench
cp "$src" "$h" || exit 1

# One run of "$@": prints "wall anon file" (seconds, MiB, MiB).
measure() {
	local t0=$EPOCHREALTIME
	"$@" >/dev/null 2>"$h.err" &
	local pid=$! ma=0 mf=0 a f
	while kill -0 $pid 2>/dev/null; do
		read -r a f < <(awk '/^RssAnon/ {a = $2} /^RssFile/ {f = $2}
			END {print a + 0, f + 0}' /proc/$pid/status 2>/dev/null)
		[ "${a:-0}" -gt $ma ] && ma=$a
		[ "${f:-0}" -gt $mf ] && mf=$f
		sleep 0.02
	done
	wait $pid
	local t1=$EPOCHREALTIME
	awk -v a="$t0" -v b="$t1" -v ma=$ma -v mf=$mf \
		'BEGIN {printf "%.2f %.1f %.1f\n", b - a, ma / 1024, mf / 1024}'
}

# The median of the numbers on standard input.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "# $(uname -n) $(nproc) CPUs; $(uptime | sed 's/.*load/load/')"
echo "# history $src: $(wc -c <"$src") bytes, $(wc -l <"$src") lines"
printf '%-12s %10s %10s %12s %12s %10s\n' step "wall s" "cpu s" "RssAnon MiB" \
	"RssFile MiB" syscalls
"$dbz" build -q "$h" 2>/dev/null
for step in "build -q" "rebuild -q" check stats "stats -b" "repair -a"; do
	walls="" cpus="" anons="" files=""
	for _ in $(seq "$runs"); do
		read -r wall anon file < <(measure "$dbz" $step "$h")
		walls+="$wall"$'\n' anons+="$anon"$'\n' files+="$file"$'\n'
		cpus+="$(/usr/bin/time -f '%U %S' -o "$h.time" "$dbz" $step "$h" >/dev/null 2>&1;
			awk '{print $1 + $2}' "$h.time")"$'\n'
	done
	calls=$(strace -f -c -o "$h.strace" "$dbz" $step "$h" >/dev/null 2>&1;
		awk '/ total$/ {print $4}' "$h.strace")
	printf '%-12s %10s %10s %12s %12s %10s\n' "$step" \
		"$(printf %s "$walls" | median)" "$(printf %s "$cpus" | median)" \
		"$(printf %s "$anons" | median)" "$(printf %s "$files" | median)" "$calls"
done
rm -f "$h" "$h.dir" "$h.pag" "$h.err" "$h.time" "$h.strace"
