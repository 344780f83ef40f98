#!/bin/sh
# SPDX-License-Identifier: MIT
# crash_states.sh: the whole space of power-loss states of six traced
# runs (quorlin recordings: plain, with -i, into a spilled table and into
# one that spills during the run; dbz build over an indexed history; dbz
# expire), replayed and judged (tests/crashstates.cc; the suite draws 200
# states of each). Prints the counts of each run: events and syncs traced,
# states in the space and tried, wrong answers, refusals and their
# messages, states with IDs missing before and after dbz repair, and for
# build and expire the states whose history in force is neither the old
# one nor the whole new one, or that lost an ID the expiry keeps.
#
# usage: bench/crash_states.sh [builddir [record|record-i|record-spill|record-firstspill|build|expire ...]]
#
# The build directory needs the tests (GoogleTest installed); strace must
# be able to trace. About half a minute on 2 CPUs for record, record-i,
# build and expire; the two spilling recordings have some 50,000 states
# each, about an hour each.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/crash}
[ $# -gt 0 ] && shift
if [ ! -x "$build/bin/crashstates" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$build" --target crashstates quorlin dbz-command >/dev/null
fi
exec "$build/bin/crashstates" "$build/bin" "$@"
