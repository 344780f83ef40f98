// SPDX-License-Identifier: MIT
// prologue.h: the common start of the subcommands of the dbz command that
// work on a history: their options and operands, the history lock with its
// option -w, and the index opened for the readers that take no lock.
#ifndef QUORLIN_DBZCMD_PROLOGUE_H_
#define QUORLIN_DBZCMD_PROLOGUE_H_

#include <type_traits>

#include "dbzcmd/openinspect.h"
#include "common/lock.h"

namespace dbzcmd {

// A subcommand's command line once read, and the lock it takes.
struct cmdline {
	char **operands = nullptr;  // the operands, the history first
	int count = 0;              // their number
	const char *history = nullptr;  // operands[0]
	int wait = -1;              // -w: seconds to wait for the lock; < 0:
	                            // as long as it takes
	bool quiet = false;         // -q: no notice of a wait for the lock
	common::histlock lock;      // held after takelock(); kept until the
	                            // process ends unless unlocked
};

// What a subcommand's command line may hold: the options of optstring
// (getopt(3)'s syntax), and from minops to maxops operands (maxops < 0: no
// limit). With history set the first operand must name a history (see
// historyarg()).
struct cmdspec {
	const char *optstring;
	int minops = 1;
	int maxops = 1;
	bool history = true;
	bool commits = false;  // writes a commit record, whose lines hold the
	                       // history's name
};

// Reads the command line of subcommand argv[0] into *cl. -w, when the
// spec's optstring holds "w:", is read here into cl->wait; -q sets
// cl->quiet, and goes on to option() like every other option letter:
// option(ctx, letter, optarg), which returns false
// having printed why its argument is refused. Returns 0, or kExitUsage
// with the fault printed (the dispatcher then prints the usage).
using optionfn = bool (*)(void *ctx, int letter, const char *arg);
int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec,
                optionfn option, void *ctx);

// The same with any callable bool(int letter, const char *arg), as a
// lambda that sets the subcommand's flags.
template <typename F>
int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec, F &&option) {
	using fn = std::remove_reference_t<F>;
	return readcmdline(
	    cl, argc, argv, spec,
	    [](void *ctx, int letter, const char *arg) {
		    return (*static_cast<fn *>(ctx))(letter, arg);
	    },
	    const_cast<void *>(static_cast<const void *>(&option)));
}

// A subcommand whose one option but -w is a flag, which sets *flag.
inline int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec, bool *flag) {
	return readcmdline(cl, argc, argv, spec, [flag](int, const char *) { return *flag = true; });
}

// A subcommand that takes no option but -w (or none at all).
inline int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec) {
	return readcmdline(cl, argc, argv, spec, nullptr, nullptr);
}

// Takes the lock of the command line's history in mode, waiting as its -w
// says. Returns 0 with the lock held, or the exit status to end with, the
// cause printed: 3 (kExitFail), whether the lock was still taken after the
// time given or could not be taken at all.
int takelock(cmdline *cl, common::lockmode mode);

// For the readers that take no lock (stats, dump, lookup): completes a
// build's commit that a crash left unfinished, then opens the index of
// history for inspection as inspectopen() does. Returns 0 or the exit
// status to end with, the cause printed.
int inspectunlocked(inspected *ix, const char *history, bool incore);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_PROLOGUE_H_
