#!/bin/bash
# SPDX-License-Identifier: MIT
# scale_ids.sh: quorlin's cost per ID on a history of any size. The history
# is copied into a work folder beside it and indexed with `dbz build`, sized
# for its lines and the IDs to be recorded (so that every size records into
# a table as full); then, runs times: quorlin cancels the IDs of CANCEL
# (-a to /dev/null) and records those of NEW, the index and the history
# being put back after each recording. Per step, the median of the wall
# time, of the CPU time (user + system), of the peak of the process's own
# memory (RssAnon, sampled from /proc every 20 ms) and of its page faults.
# With BASELINE, a second quorlin runs each step right after the first, on
# the same files, and is reported beside it. The machine's load is printed
# first.
#
# usage: bench/scale_ids.sh BINDIR HISTORY CANCEL NEW [runs] [BASELINE]
#   BINDIR    holds the quorlin and dbz to measure
#   HISTORY   a history (for instance from ../shared/peers/gen.py N DIR)
#   CANCEL    IDs of that history, one a line (the order of their cancels)
#   NEW       IDs it does not hold, one a line
#   BASELINE  a folder with another quorlin to compare
set -u
bin=$1 src=$2 cancel=$3 new=$4 runs=${5:-3} base=${6:-}
w=$src.ids
rm -rf "$w" && mkdir -p "$w/spool" || exit 1
h=$w/history
cp "$src" "$h" || exit 1
size=$(stat -c %s "$h")
lines=$(wc -l <"$h")
"$bin/dbz" build -q -e $((lines + $(wc -l <"$new"))) "$h" || exit 1
cp --sparse=always "$h.pag" "$w/pag" && cp "$h.dir" "$w/dir" || exit 1

# Puts the index and the history back as the build left them.
restore() {
	truncate -s "$size" "$h"
	cp --sparse=always "$w/pag" "$h.pag"
	cp "$w/dir" "$h.dir"
	sync
}

# One run of a step with quorlin $1: prints "wall cpu anon faults".
measure() {
	local q=$1 step=$2 in=$new t0=$EPOCHREALTIME
	local args=(-h "$h" -s "$w/spool")
	[ "$step" = cancel ] && in=$cancel args+=(-a 3)
	/usr/bin/time -f '%U %S %R' -o "$w/time" \
		"$q" "${args[@]}" 3>/dev/null <"$in" >/dev/null 2>"$w/err" &
	local pid=$! ma=0 a qpid
	sleep 0.01
	qpid=$(pgrep -P $pid | head -1)
	while kill -0 $pid 2>/dev/null; do
		a=$(awk '/^RssAnon/ {print $2}' /proc/${qpid:-$pid}/status 2>/dev/null)
		[ "${a:-0}" -gt $ma ] && ma=$a
		sleep 0.02
	done
	wait $pid
	local t1=$EPOCHREALTIME
	awk -v a="$t0" -v b="$t1" -v ma=$ma \
		'{printf "%.2f %.2f %.1f %d\n", b - a, $1 + $2, ma / 1024, $3}' "$w/time"
	[ "$step" = record ] && restore
}

# The median of each column of the lines on standard input.
medians() {
	local rows col out=""
	rows=$(cat)
	for col in 1 2 3 4; do
		out+="$(printf '%s\n' "$rows" | cut -d' ' -f$col | sort -n |
			awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}') "
	done
	echo "$out"
}

echo "# $(uname -n) $(nproc) CPUs; $(uptime | sed 's/.*load/load/')"
echo "# history $src: $size bytes, $lines lines; $(head -1 "$h.dir" | cut -d' ' -f3) slots"
printf '%-16s %8s %8s %12s %10s\n' step "wall s" "cpu s" "RssAnon MiB" faults
sync
for step in cancel record; do
	declare -A rows=()
	for _ in $(seq "$runs"); do
		for who in "$bin" $base; do
			rows[$who]+="$(measure "$who/quorlin" $step)"$'\n'
		done
	done
	for who in "$bin" $base; do
		label=$step
		[ -n "$base" ] && label="$step $(basename "${who%/bin}")"
		read -r wall cpu anon faults < <(printf %s "${rows[$who]}" | medians)
		printf '%-16s %8s %8s %12s %10s\n' "$label" "$wall" "$cpu" "$anon" "$faults"
	done
	unset rows
done
rm -rf "$w"
