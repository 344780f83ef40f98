// SPDX-License-Identifier: MIT
// prologue.cc: the common start of the subcommands that work on a history.
#include "dbzcmd/prologue.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "dbzcmd/cli.h"
#include "dbzcmd/commands.h"
#include "common/lock.h"

namespace dbzcmd {

namespace {

// Parses the argument of -w (0 to INT32_MAX seconds) into *seconds; prints
// the fault and returns false otherwise.
bool parsewait(const char *text, int *seconds) {
	int64_t n;
	if (!parsenum(text, 0, INT32_MAX, "-w", &n))
		return false;
	*seconds = static_cast<int>(n);
	return true;
}

// getopt(3) with its own messages off, from the start of the vector.
void optstart() {
	opterr = 0;
	// 0, not 1: glibc's getopt then forgets the permutation state of the
	// vector it scanned before, which a second scan of another would use.
	optind = 0;
}

// The next option letter, as getopt(3) returns it; an option that
// optstring does not allow, or one that lacks its argument, is reported for
// the subcommand argv[0] ("dbz: build: unknown option -x", "dbz: build:
// option -w needs an argument") and gives '?'.
int optnext(int argc, char **argv, const char *optstring) {
	int c = getopt(argc, argv, optstring);
	if (c != '?')
		return c;
	// getopt(3) returns '?' for both faults; the option string tells them apart.
	const char *at = optopt != 0 && optopt != ':' ? strchr(optstring, optopt) : nullptr;
	if (at != nullptr && at[1] == ':')
		errmsg("%s: option -%c needs an argument", argv[0], optopt);
	else
		errmsg("%s: unknown option -%c", argv[0], optopt);
	return '?';
}

}  // namespace

int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec,
                optionfn option, void *ctx) {
	bool waits = strstr(spec.optstring, "w:") != nullptr;
	optstart();
	int c;
	while ((c = optnext(argc, argv, spec.optstring)) != -1) {
		if (c == '?')
			return kExitUsage;
		if (c == 'q')
			cl->quiet = true;
		if (c == 'w' && waits) {
			if (!parsewait(optarg, &cl->wait))
				return kExitUsage;
		} else if (option == nullptr || !option(ctx, c, optarg)) {
			return kExitUsage;
		}
	}
	int count = argc - optind;
	if (count < spec.minops || (spec.maxops >= 0 && count > spec.maxops))
		return kExitUsage;
	cl->operands = argv + optind;
	cl->count = count;
	cl->history = count > 0 ? cl->operands[0] : nullptr;
	if (spec.history && cl->history != nullptr && !historyarg(cl->history))
		return kExitUsage;
	// A name with a newline would end its line of the commit record early:
	// the commit could never be completed, and every later run refused.
	if (spec.commits && cl->history != nullptr && strchr(cl->history, '\n') != nullptr) {
		errmsg("%s: a history name with a newline cannot be written in the commit record: "
		       "rename the history",
		       cl->history);
		return kExitUsage;
	}
	return kExitOK;
}

int takelock(cmdline *cl, common::lockmode mode) {
	cl->lock.quiet = cl->quiet;
	if (common::lockhistory(&cl->lock, cl->history, mode, cl->wait, kProgram) == 0)
		return 0;
	// A lock not had in time is an operational failure like any other.
	return kExitFail;
}

int inspectunlocked(inspected *ix, const char *history, bool incore) {
	if (common::settlecommit(history, kProgram) != 0)
		return kExitFail;
	return inspectopen(ix, history, incore);
}

}  // namespace dbzcmd
