// SPDX-License-Identifier: MIT
// lease.h: the history lock a run that may write holds, and its hand-over
// to a waiting maintainer. A waiting maintainer gets the lock within
// kLookSeconds and the time to write the index back.
#ifndef QUORLIN_TOOL_LEASE_H_
#define QUORLIN_TOOL_LEASE_H_

#include <cstdint>

#include "common/lock.h"

namespace quorlin {

inline constexpr int kLookSeconds = 1;

struct leasestate {
	common::histlock lock;  // held by a run that may write
	// When to look for a waiter next, in nanoseconds of the monotonic
	// clock; -1 when the run holds no lock.
	int64_t lookdue;
	// A hand-over failed: the index is closed and the run must end.
	bool lost;
};

extern leasestate lease;

// Puts the defaults back.
void resetlease();

// Takes the lock for a run that may write (a report-only run completes an
// unfinished commit instead), then makes the history stream the file the
// lock is on. False after printing the cause; a stop signal ends the
// process.
bool takelease();

// Starts the clock once the lock is held.
void startwatch();

// Called between IDs and while the run waits: looks for a waiter when the
// clock is due and lets it in. False when the run must end (lease.lost),
// also when a hand-over failed before.
bool watch();

}  // namespace quorlin

#endif  // QUORLIN_TOOL_LEASE_H_
