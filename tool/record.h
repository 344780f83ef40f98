// SPDX-License-Identifier: MIT
// record.h: the run's history and what its index covers: the history
// stream, the recorder that appends and stores (common/recorder.h), the
// checkpoints that write the index back while stores are pending, and the
// start-up checks of the history against its index.
#ifndef QUORLIN_TOOL_RECORD_H_
#define QUORLIN_TOOL_RECORD_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/recorder.h"
#include "tool/input.h"

namespace quorlin {

struct recordstate {
	FILE *histstream;        // our own stream on the history file
	history::recorder rec;   // appends, stores, what the index covers; its
	                         // index is the run's, open or null
	// Checkpoints: when the stores made since the last one must be written
	// back, in nanoseconds of the monotonic clock; -1 while none are
	// pending. addedatcheckpoint is the recorded count when the clock
	// last started.
	int64_t due;
	int32_t addedatcheckpoint;
	char histline[kLineBytes + history::kAppendExtra];  // a line read or appended
	char tail[common::kPastBytes + 1];  // the history's end, at start-up
	bool coverknown;  // the index recorded what it covers at start-up
	bool toldchanged;  // tellchanged() has spoken
};

extern recordstate record;

// Puts the defaults back.
void resetrecord();

// Opens the history for the run: for appending when the run may record,
// for reading only with -d or -r. False after printing the cause.
bool openhistory();

// How the run opens its index (dbz_open()'s flags): for reading only with
// -d or -r, without the first table in memory with -i.
int indexflags();

// Called after every line handled, with the count of IDs recorded so far:
// starts the checkpoint clock when the line stored something, and makes a
// checkpoint that has come due.
void afterid(int32_t added);

// Makes the checkpoint if one is due. Returns when the next one comes due,
// or -1 when none is pending.
int64_t checkpointdue();

// Writes the index back (dbz_sync()), or with close set writes it back and
// closes it (dbz_close()). The history's appended lines are synced first
// and what the index covers recorded: the index never reaches the disk
// before the lines it points to. When they cannot be synced
// ("main: fdatasync" printed) the index is not written: its stores stay
// pending, or with close set are forgotten as it closes, for dbz repair to
// store from the history. On failure prints an error print with prefix
// and returns false.
bool writeback(bool close, const char *prefix);

// Says once, naming the fix, that the history changed under the run and
// that it records no more.
void tellchanged();
// Looks the history's last lines up in the index (tail.cc) and warns when
// the index lacks any: a run that crashed left them unindexed. False, with
// the cause printed, when it lacks the last lines it says it covers: an
// emptied index, or one of another history, which the run must not use.
bool checktail(const char *histfile);
// The command that stores the lines this run recorded but left out of the
// index.
std::string unindexedfix(const char *histfile);

// After the index was closed: how many of the lines this run appended to
// the history in force the index on disk lacks (what dbz repair would
// store), looked up from where the .dir records its coverage or the run's
// first line, whichever comes later. -1 when the index cannot be opened
// to tell.
int32_t countunindexed(const char *histfile);

// Warns when the history has passed the largest offset its index's tag
// layout can store, so that every new ID is refused (at start-up), and
// when the stores of this run spilled beyond the first table (at its end,
// before the index is closed). Both name dbz rebuild.
void checklayout(const char *histfile);
// Warns when the history's newest line arrived more than a day after the
// clock's time: a clock set back.
void checkclock(const char *histfile);
void checkspill(const char *histfile);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_RECORD_H_
