#!/bin/sh
# SPDX-License-Identifier: MIT
# quorlin_cost.sh: instructions (callgrind) and system calls (strace -c) per
# ID of quorlin's record and cancel paths, for one or more builds side by
# side. Each build records count fresh IDs into an empty history and then
# cancels the same IDs (lines without locations: nothing to remove). The
# system calls are the median of runs runs; the instructions, which do not
# drift, come from one run.
#
# usage: bench/quorlin_cost.sh [count [runs]] bindir...
#   bindir holds quorlin and dbz, e.g. build/check/bin
set -eu
count=${1:-100000}
runs=${2:-3}
shift 2 || true
[ $# -gt 0 ] || { echo "usage: quorlin_cost.sh [count [runs]] bindir..." >&2; exit 2; }
command -v strace >/dev/null || { echo "quorlin_cost.sh: strace not found" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "quorlin_cost.sh: valgrind not found" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

i=0
while [ $i -lt "$count" ]; do
	echo "<$i.cost@bench.example>"
	i=$((i + 1))
done >"$tmp/ids"

# fresh BINDIR: an empty history with an index sized for count IDs.
fresh() {
	rm -rf "$tmp/spool"
	mkdir -p "$tmp/spool"
	: >"$tmp/spool/history"
	"$1/dbz" create -s $((count * 2)) "$tmp/spool/history" >/dev/null
}

# median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# syscalls FILE: the total of an strace -c summary.
syscalls() { awk '$NF == "total" { print $4 }' "$1"; }

for bin in "$@"; do
	q="$bin/quorlin"
	for phase in record cancel; do
		for r in $(seq "$runs"); do
			fresh "$bin"
			[ "$phase" = cancel ] && "$q" -f '' -s "$tmp/spool" -h history <"$tmp/ids"
			strace -f -c -o "$tmp/strace" "$q" -f '' -s "$tmp/spool" -h history <"$tmp/ids"
			syscalls "$tmp/strace"
		done | median >"$tmp/calls"
		fresh "$bin"
		[ "$phase" = cancel ] && "$q" -f '' -s "$tmp/spool" -h history <"$tmp/ids"
		valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" "$q" -f '' \
			-s "$tmp/spool" -h history <"$tmp/ids" 2>/dev/null
		ins=$(awk '/^summary:/ { print $2 }' "$tmp/cg")
		awk -v b="$bin" -v p="$phase" -v n="$count" -v ins="$ins" -v calls="$(cat "$tmp/calls")" \
			'BEGIN { printf "%-40s %-6s %10.1f instructions/ID %8.4f syscalls/ID\n", b, p, ins / n, calls / n }'
	done
done
