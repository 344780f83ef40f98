// SPDX-License-Identifier: MIT
// stats.h: dbz stats in three steps of one concern each: measuring an
// index and its history (statsmeasure.cc), judging what was measured
// through the one model of an index's state (statsjudge.cc), and printing
// the report as text or JSON (statsprint.cc). The full report walks every
// slot and every line; the brief one (-b) samples.
#ifndef QUORLIN_DBZCMD_STATS_H_
#define QUORLIN_DBZCMD_STATS_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <vector>

#include "common/health.h"
#include "common/verdict.h"
#include "dbzcmd/openinspect.h"

namespace dbzcmd {

// Probe lengths are counted exactly up to this; longer ones share the last
// bucket (their maximum is still exact).
inline constexpr int64_t kLengthCap = 1 << 16;

// What the full report measures, and its verdict.
struct statfigures {
	int64_t tables = 1;          // tables the .pag reaches into
	// Slots in use in the first table and in each further table that has
	// any, by table number (0 for the first): the empty tables of a large
	// sparse .pag cost neither memory nor output.
	std::map<int64_t, int64_t> inuse;
	int64_t values = 0;          // slots in use in all tables
	int64_t tagged = 0;
	int64_t unreachable = 0;     // values their key's probe never finds
	std::vector<int64_t> lengths = std::vector<int64_t>(kLengthCap + 1);
	double lengthsum = 0;
	int64_t measured = 0;        // values with a probe length
	int64_t maxlength = 0;
	int64_t p99 = 0;
	double load = 0;
	int64_t newsize = 0;         // what a rebuild picks
	int64_t newspan = 0, newflag = 0;
	int32_t newpos = 0;
	int64_t lines = -1;          // the history's lines, when counted
	common::tailsample tail{0, 0};  // its last lines looked up
	int64_t stranded = 0;        // values no key's probe can reach
	int64_t beyond = 0;          // values past the history's end
	// Values pointing at or past what the index covers (within the
	// history), those of them a line's probe reached, and those no key's
	// probe can reach: a crashed writer's spilled stores lie there.
	int64_t pastvalues = 0, reachedpast = 0, strandedpast = 0;
	// Lines whose offset no slot on their ID's probe holds: at or past what
	// the index covers, before it, and those whose ID a lookup finds at a
	// later line.
	int64_t unfoundafter = 0, unfoundbefore = 0, twice = 0;
	common::indexverdict verdict;
};

// What the brief report samples, and its verdict.
struct statbrief {
	struct stat hist, dir, pag;
	int64_t sampled = 0, inuse = 0;         // first table
	int64_t spillslots = 0;                 // slots of the .pag beyond it
	int64_t spillsampled = 0, spillinuse = 0;
	double load = 0;
	int64_t spilled = 0;                    // estimated from the sample
	common::tailsample tail{0, 0};
	common::pastlines past;                 // the lines past what the index
	bool pastread = false;                  // covers, when they were read
	common::indexverdict verdict;
};

// Reads every slot, to count the slots in use, walks every line's probe,
// to measure the values' probe lengths, and looks the history's last lines
// up. False after printing the cause.
bool measurefull(const inspected &ix, statfigures *f);
// Samples the table and looks the history's last lines, and those past
// what the index covers, up. False after printing the cause.
bool measurebrief(const inspected &ix, statbrief *b);

// Set the verdict from what was measured (and the rebuild's pick).
void judgefull(const inspected &ix, statfigures *f);
void judgebrief(const inspected &ix, statbrief *b);

// Print the report on standard output, as text or JSON.
void printfull(const inspected &ix, const statfigures &f, bool json);
void printbrief(const inspected &ix, const statbrief &b, bool json);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_STATS_H_
