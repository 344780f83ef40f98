// quorlin.h: the state of one quorlin run, in one record, and the
// procedures that set it up and read it.
//
// The run's procedures by file:
//   run.cc      options, start-up, the input loop and the end of the run
//   process.cc  cancelling a recorded ID and recording an unseen one
//   input.cc    reading standard input; the checkpoints
//   stop.cc     the stop signals
//   tail.cc     the start-up checks of the history against its index
//   output.cc   standard output and the -a descriptor, never stuck
//   handover.cc letting a waiting maintainer have the lock
//   main.cc     main(), which calls run()
#ifndef QUORLIN_TOOL_QUORLIN_H_
#define QUORLIN_TOOL_QUORLIN_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/lock.h"

namespace quorlin {

// Size of the input line buffer. It starts with the seven fixed bytes
// "<cancel", so one line of standard input gets kLineBytes - 7 bytes, its
// terminating NUL included.
inline constexpr int kLineBytes = 10000;
inline constexpr int kCancelBytes = 7;
// Standard input is read in blocks of this size.
inline constexpr size_t kInputBlock = 65536;
// How much of the history's end the start-up check reads.
inline constexpr size_t kTailBytes = history::kTailBytes;
// Log lines are gathered in a buffer of this size.
inline constexpr size_t kOutBytes = 65536;

// Everything one run knows. run() fills in the settings before the first
// ID; the per-ID procedures read them and grow the counters. Nothing in it
// is allocated: the log format pieces point into the format text, and the
// buffers are part of the record. resetstate() puts the defaults back, so
// that one process can run() more than once (the fuzz target does).
struct runstate {
	// Settings, from the options.
	bool reportonly;         // -d: print what would be done, change nothing
	bool cancelids;          // -c: also record the derived cancel IDs
	bool norecord;           // -r: never record an unseen ID
	bool incore;             // the index's first table in memory (not -i)
	bool summary;            // -l: a summary line to the system log
	int32_t descriptor;      // -a: hand article paths to this fd; -1 none
	const char *histfile;    // -h
	const char *spooldir;    // -s
	char *logprefix;         // log format up to its first '#'
	char *logmark;           // last '+' of the format, or nullptr
	const char *logsuffix;   // log format after its last '#'

	// The history and its lock.
	FILE *histstream;        // our own stream on the history file
	bool histclosed;         // the history is known to end with a newline
	common::histlock lock;   // held by a run that may write

	// Counters and once-a-run reports.
	int32_t arts_deleted;    // IDs cancelled
	int32_t files_deleted;   // article locations disposed of
	int32_t arts_added;      // IDs recorded
	bool descwarned;         // a failed write to the descriptor is reported

	// Standard input: inbuf[inpos, inend) is read but not handed out.
	size_t inpos, inend;
	// The lines of inbuf before inahead, aheadlines of them not handed
	// out yet, have had their IDs announced to the index.
	size_t inahead;
	int aheadlines;
	bool inended;            // end of input or a read error
	bool inerror;            // a read error

	// Checkpoints: when the stores made since the last one must be written
	// back, in nanoseconds of the monotonic clock; -1 while none are
	// pending. addedatcheckpoint is arts_added when the clock last started.
	int64_t due;
	int32_t addedatcheckpoint;

	// What the index covers of the history (dbzsetcovered()): covered is
	// an end of the history before which every indexable line is stored,
	// or -1 when not known; it grows with the run's appends while
	// coverok holds, which a gap (a line of another writer, a failed store)
	// ends. histsynced is false while appends wait for a sync.
	int64_t covered;
	bool coverok;
	bool histsynced;
	int32_t unindexed;       // recorded IDs whose store failed, not for the
	                         // length of their key
	int32_t unflushed;       // stores since the last write-back

	// Standard output: outbuf[0, outlen) is not written yet. outpoll and
	// descpoll: standard output and the descriptor can block (a pipe, a
	// socket, a terminal), so a write waits for room first.
	size_t outlen;
	bool outpoll, descpoll;
	bool outfailed;          // standard output refused a write
	// Hand-over of the lock to a waiting maintainer (handover.cc): when
	// to look for one next, in nanoseconds of the monotonic clock, -1
	// when the run holds no lock; lost when a hand-over failed, which ends
	// the run with the index closed.
	int64_t lookdue;
	bool lost;

	// Buffers. input holds "<cancel" for good: every line is read in
	// behind it, so that the derived cancel ID of a line is made by writing
	// '.' over the ID's '<'. defaultformat is writable, as the split writes
	// into the format.
	char defaultformat[4];
	char input[kLineBytes];
	char histline[kLineBytes + history::kAppendExtra];  // a line read or appended
	char tail[history::kTailBytes + 1];  // the history's end, at start-up
	char inbuf[kInputBlock];
	char outbuf[kOutBytes];
};

extern runstate tool;

// Puts every field of tool back to its default.
void resetstate();

// The whole command: options, start-up, the input loop and the end.
// Returns the exit status (usage errors exit at once).
int run(int argc, char **argv);

// Splits format in place into logprefix, logmark and logsuffix.
void splitlogformat(char *format);

// Handles one ID: cancels it when the index knows it (only if cancel is
// non-zero), records it otherwise. Reports failures on standard error.
void do_one(const char *id, int cancel);

// Records an ID that the index does not hold. Called by do_one().
void do_new(const char *id);

// Starts reading standard input afresh: nothing buffered, no checkpoint
// due. run() calls it before its input loop.
void startinput();

// Reads one line of standard input into buf, at most limit - 1 bytes and
// up to a newline, and NUL-terminates it. Returns the number of bytes read
// (a NUL byte inside the line counts too); 0 at end of input, on a read
// error and when a stop signal came, also when part of a line came before.
// While it waits for input, it makes the checkpoints that come due.
size_t readinput(char *buf, size_t limit);

// Writes the index back with op (dbzflush or dbmdone). On failure prints
// an error print with prefix and returns false.
bool writeback(int (*op)(), const char *prefix);

// Called after every line handled: starts the checkpoint clock when the
// line stored something, and makes a checkpoint that has come due.
void afterid();

// Makes the checkpoint if one is due. Returns the time left until the next
// one in *left, or nullptr when no checkpoint is pending.
const struct timespec *checkpointwait(struct timespec *left);

// For a wait (for input, or for room in an output): makes the checkpoint
// and the hand-over of the lock that are due, and returns the time left
// until the next of them in *left, or nullptr when neither is pending.
// After a hand-over that failed (tool.lost) no more come due; the caller
// ends the run at the next point where no ID is half handled.
const struct timespec *waitlimit(struct timespec *left);

// Gets the run's writes ready for the index's write-back: syncs the
// history's appended lines and records what the index covers.
void beforewriteback();

// Output (output.cc). startoutput() learns which of standard output and
// the descriptor can block. output() adds bytes to standard output's
// buffer, writing it when full; flushoutput() writes it all. fdwrite()
// writes all of n bytes to fd. A write that cannot proceed waits, making
// the checkpoints and the hand-overs of the lock that come due
// (waitlimit()), until a stop signal comes: then the bytes not written are
// dropped and false returned (fdwrite() with errno EINTR). A hand-over may
// thus come in the middle of an ID's work: its callers hold nothing of
// the index across an output call (the history line being cancelled is a
// copy in tool.histline, which the hand-over does not touch), and stop
// the run's work once tool.lost is set.
void startoutput();
void output(const char *text, size_t n);
bool flushoutput();
bool fdwrite(int fd, const char *buf, size_t n, bool poll);
// Opens the history for the run: for appending when the run may record,
// for reading only with -d or -r. False after printing the cause.
bool openhistory();

// The hand-over of the lock (handover.cc). A waiting maintainer gets the
// lock within kLookSeconds and the time to write the index back.
// startwatch() starts the clock once the lock is held; watch(), called
// between IDs and while waiting for input or for room in an output, looks
// for a waiter when the clock is due and lets it in. False when the run
// must end (tool.lost), also when a hand-over failed before.
inline constexpr int kLookSeconds = 1;
void startwatch();
bool watch();

// Stop signals (stop.cc). catchstops() makes SIGINT, SIGTERM and SIGHUP
// ask the run to stop, and has SIGXFSZ ignored; stopsignal() returns the
// first signal that asked, or 0. waitinput() waits until fd is readable
// (1), timeout passes (0; nullptr waits without limit) or a stop signal
// comes (-1); waitfd() the same for the poll(2) events given. diefrom()
// ends the process by the signal's default action.
// The signal's flag lives in stop.cc, outside the record: a handler may
// touch only a volatile sig_atomic_t.
void catchstops();
int stopsignal();
int waitinput(int fd, const struct timespec *timeout);
int waitfd(int fd, short events, const struct timespec *timeout);
[[noreturn]] void diefrom(int sig);

// Looks the history's last lines up in the index (tail.cc) and warns when
// the index lacks any: a run that crashed left them unindexed.
void checktail(const char *histfile);

// Warns when the history has passed the largest offset its index's tag
// layout can store, so that every new ID is refused (at start-up), and
// when the stores of this run spilled beyond the first table (at its end,
// before the index is closed). Both name dbz rebuild.
void checklayout(const char *histfile);
void checkspill(const char *histfile);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_QUORLIN_H_
