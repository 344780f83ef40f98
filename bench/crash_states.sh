#!/bin/sh
# crash_states.sh: the whole space of power-loss states of a traced
# recording run, replayed and judged (tests/crashstates.cc; the suite runs
# a sample of 150 of them). Prints the counts: states tried, wrong answers,
# refusals and their messages, states with IDs missing before and after
# dbz repair.
#
# usage: bench/crash_states.sh [builddir]
#
# The build directory needs the tests (GoogleTest installed); strace must
# be able to trace. A few minutes on 2 CPUs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/crash}
if [ ! -x "$build/bin/crashstates" ]; then
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$build" --target crashstates quorlin dbz-admin >/dev/null
fi
exec "$build/bin/crashstates" "$build/bin"
