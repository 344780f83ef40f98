#!/bin/sh
# SPDX-License-Identifier: MIT
# readahead_bench.sh: bench/table_bench.sh (100 IDs recorded and cancelled
# on an index of 1,500,007 slots and on one of 150,000,007) on a file
# system whose device reads ahead 128 KiB (the usual setting) and then
# 8 MiB (as some disks and arrays are set), with the page cache cold
# before each pass, so that every fault reads from the device. A run that
# asks the kernel for the pages around each one it touches costs far more
# at 8 MiB; one that reads what it touches costs the same at both.
#
# usage: bench/readahead_bench.sh [builddir [runs [settings]]]
#
# settings is a blank-separated list of read_ahead_kb values (default
# "128 8192"). Needs root: the file system is ext4 on a loop device over a
# sparse 4 GiB file under BENCH_DIR (default /tmp/quorlin-readahead-bench);
# device, mount and file are removed at the end, also on failure, and the
# device's readahead put back. Prints the machine's transparent huge page
# setting and, before each table, the readahead of the loop device and of
# every other block device.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
runs=${2:-7}
settings=${3:-"128 8192"}
work=${BENCH_DIR:-/tmp/quorlin-readahead-bench}

[ "$(id -u)" = 0 ] || { echo "readahead_bench.sh: needs root (losetup, mount)" >&2; exit 1; }
. "$top/bench/prepare.sh"
releasebuild "$build" quorlin dbz-command

mkdir -p "$work/mnt"
dev= queue= before=
cleanup() {
	mountpoint -q "$work/mnt" && timeout 60 umount "$work/mnt"
	[ -n "$dev" ] && timeout 60 losetup -d "$dev"
	# After the detach, which sets the readahead anew too.
	[ -n "$before" ] && echo "$before" >"$queue"
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
truncate -s 4G "$work/fs"
# Direct I/O: the backing file's own pages stay out of the cache, so that
# what the loop device reads is what the runs ask of it.
free=$(losetup -f)
queue=/sys/block/$(basename "$free")/queue/read_ahead_kb
# Read before the attach, which sets the device's readahead from the
# backing file's.
before=$(cat "$queue")
losetup --direct-io=on "$free" "$work/fs"
dev=$free
mkfs.ext4 -q -F "$dev"
timeout 60 mount "$dev" "$work/mnt"

for kb in $settings; do
	echo "$kb" >"$queue"
	echo "== $dev read_ahead_kb $(cat "$queue"); others:" \
		"$(for f in /sys/block/*/queue/read_ahead_kb; do
			d=${f#/sys/block/}; printf '%s=%s ' "${d%%/*}" "$(cat "$f")"; done)"
	BENCH_COLD=1 BENCH_DIR=$work/mnt/table "$top/bench/table_bench.sh" "$build" "$runs"
done
