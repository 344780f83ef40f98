// SPDX-License-Identifier: MIT
// verdict.h: the one model of an index's state that quorlin's start-up
// and dbz stats, stats -b, check and repair share. Each tool gathers what
// it can afford to learn (the .dir's record of what the index covers, the
// history's size, the last lines looked up, and from a full pass every
// line and every slot) and asks judge() for the state, the verdict and the
// one command that mends it, so that the tools agree, and the command they
// name leaves every one of them saying healthy.
//
//   state              verdict          fix
//   healthy            healthy          -
//   being written      healthy          - (lines past the last checkpoint of
//                                         the process that holds the lock)
//   tail unindexed     repair advised   dbz repair (a crash before the
//                                         writer's checkpoint, stores that
//                                         spilled ahead of it, an index
//                                         that records no coverage)
//   temporaries left   repair advised   dbz repair (of an interrupted build
//                                         or expiry; it removes them)
//   outgrown           rebuild advised  dbz rebuild (a table too full or
//                                         spilling, a layout the history
//                                         passed)
//   IDs recorded twice damaged          dbz build (the index finds a later
//                                         line of an ID than its first)
//   emptied or foreign damaged          dbz build (lines it should cover
//                                         missing, values that are not the
//                                         history's)
//   ahead of history   damaged          dbz build (it covers or points past
//                                         the history's end)
#ifndef QUORLIN_COMMON_VERDICT_H_
#define QUORLIN_COMMON_VERDICT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace common {

enum class condition {
	healthy,
	written,    // healthy, being written
	tail,       // tail unindexed
	leftovers,  // temporaries left
	outgrown,
	twice,      // IDs recorded twice
	foreign,    // emptied or foreign
	ahead,      // ahead of its history
};

// What a tool learnt of an index and its history. Counts of a full pass
// stay 0 where there was none.
struct indexfacts {
	int64_t size = 0;         // the history's bytes
	int64_t covered = -1;     // the .dir's record of what the index covers,
	                          // -1 when it has none
	bool writer = false;      // another process holds the history's lock to
	                          // write it
	// The history's last lines looked up, at or past covered (all of them
	// when covered is -1) and before it; missing: not found.
	int after = 0, aftermissing = 0;
	int before = 0, beforemissing = 0;
	bool torn = false;        // the history ends in a torn line or zeros
	                          // past what the index covers
	std::string misfit;       // why its values are not the history's
	std::vector<std::string> damage;   // other damage a pass found
	std::vector<std::string> rebuild;  // why the table or layout wants a
	                                   // rebuild
	std::string leftby;       // what left temporaries beside the history,
	                          // "" when none are there
	// From a full pass: lines the index lacks, at or past covered and
	// before it; lines whose ID it finds at a later line; values past the
	// history's end; other values no lookup of their line finds.
	int64_t unfoundafter = 0, unfoundbefore = 0;
	int64_t twice = 0;
	int64_t beyond = 0;
	int64_t astray = 0;
	// Values pointing at or past what the index covers that no lookup
	// finds: stores that spilled beyond the first table reach the .pag at
	// once, while the first-table slots their probes passed wait for the
	// writer's next checkpoint. Lines not yet indexed, not damage.
	int64_t spilled = 0;
};

// One thing found, and the state it calls for.
struct finding {
	condition state;
	std::string why;
};

struct indexverdict {
	condition state = condition::healthy;
	// "healthy", "repair advised", "rebuild advised" or "damaged".
	const char *verdict = "healthy";
	// The command that mends the state, for the history named in judge();
	// "" when there is nothing to mend.
	std::string fix;
	// What was found, worst first; the state's own reason is the first.
	std::vector<finding> reasons;
	// The exit status a reporting tool gives: 0 healthy (or being
	// written), 1 otherwise.
	int status() const { return fix.empty() ? 0 : 1; }
	// True when the state is one of the damaged ones.
	bool damaged() const { return state >= condition::twice; }
};

// The state of the index of history from what was learnt of it.
indexverdict judge(const char *history, const indexfacts &f);

// The reasons of v's own state, joined by "; ".
std::string ownreasons(const indexverdict &v);

// The state's name, as the documents' table has it.
const char *statename(condition s);

}  // namespace common

#endif  // QUORLIN_COMMON_VERDICT_H_
