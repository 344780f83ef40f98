// SPDX-License-Identifier: MIT
// health.h: what quorlin and dbz stats judge an index's health by: the
// history's size against the largest value the tag layout stores, the
// share of stores that spill beyond the first table, and whether the
// history's last lines are in the index.
#ifndef QUORLIN_COMMON_HEALTH_H_
#define QUORLIN_COMMON_HEALTH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbz/dbz.h"

namespace common {

// Even a table sized by dbzpicksize() spills a few values of its longest
// clusters; more than this share of the values (or of a run's stores)
// beyond the first table means the table is too full for its keys.
inline constexpr double kSpillShare = 0.01;

// True when more than kSpillShare of count went beyond the first table.
inline bool spills(int64_t spilled, int64_t count) {
	return spilled > 0 && static_cast<double>(spilled) >
	                          kSpillShare * static_cast<double>(count);
}

// True when a history of size bytes has passed the largest value that the
// tag layout of p can store: the offset of its next line is refused.
inline bool outgrown(int64_t size, const dbzparams &p) {
	return size > dbzmaxvalue(&p);
}

// True when the n bytes that end a history hold a torn last line or zeros
// where lines were (a power loss can leave a file longer than what reached
// its blocks): damage to report whatever the index holds.
inline bool endsbadly(const char *end, size_t n) {
	return n > 0 && (end[n - 1] != '\n' || memchr(end, '\0', n) != nullptr);
}

// A history whose newest line arrived more than this after the clock's
// time tells of a clock set back: lines recorded now are dated before
// older ones, and expiry, which counts ages from the clock, strips nothing.
inline constexpr int64_t kClockAheadSeconds = 86400;

// The arrival time of the last whole line of the history open at fd (size
// bytes) that has one, read into buf (history::kTailBytes + 1 bytes); -1
// when none of its last lines has one or the read fails.
int64_t newestarrival(int fd, int64_t size, char *buf);

// What to say of a history whose newest line arrived at newest when the
// clock says now: "" when that is no more than kClockAheadSeconds ahead,
// else why the clock looks set back.
std::string clockbehind(int64_t newest, int64_t now);

// How many of the history's last lines were looked up in the index,
// and how many of them it lacks; of them, those at or past what the index
// covers, and those whose ID it finds at a later line.
struct tailsample {
	int looked = 0;
	int missing = 0;
	int after = 0;
	int aftermissing = 0;
	int aftertwice = 0;
	int64_t from = 0;    // where the bytes read begin
	bool torn = false;   // the bytes read end badly (endsbadly())
};

// Looks the IDs of the last few whole lines of the history open at fd up
// in the index ix, reading them into buf (history::kTailBytes + 1 bytes):
// the lines that end the history, or with end >= 0 those that end at the
// offset end (at covered: the last lines the index says it covers, which
// an emptied index or another history's lacks). Lines that the tools
// would not index are passed over. Lines that begin at or past covered
// (every line when covered is -1) count as after it. Returns false, with
// nothing counted, when the history cannot be read or a lookup fails
// (errno set).
bool sampletail(dbz_index *ix, int fd, char *buf, tailsample *sample, int64_t covered = -1,
                int64_t end = -1);

// The lines past what the index covers, looked up.
struct pastlines {
	int looked = 0;
	int missing = 0;  // not in the index
	int twice = 0;    // found at a later line of the same ID
	bool whole = false;  // every line up to the end asked for was looked up
};

// How much past what the index covers scanpast() reads at most.
inline constexpr size_t kPastBytes = 65536;

// Looks up the whole lines of the history open at fd from covered up to
// end (its size, or where the caller's own sample begins), reading them
// into buf (kPastBytes bytes): all of them when they are kPastBytes at
// most, otherwise those in the first kPastBytes, where the lines a crash
// left out of the index begin, and the IDs offered again after it were
// recorded a second time. Returns false, with nothing counted, when
// covered is unknown or past end, the history cannot be read or a lookup
// fails.
bool scanpast(dbz_index *ix, int fd, int64_t covered, int64_t end, char *buf, pastlines *past);

}  // namespace common

#endif  // QUORLIN_COMMON_HEALTH_H_
