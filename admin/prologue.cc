// SPDX-License-Identifier: MIT
// prologue.cc: the common start of the subcommands that work on a history.
#include "admin/prologue.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "admin/cli.h"
#include "admin/commands.h"
#include "common/lock.h"

namespace admin {

int readcmdline(cmdline *cl, int argc, char **argv, const cmdspec &spec,
                optionfn option, void *ctx) {
	// The -w option is handled here only when the spec's optstring gives 'w' an argument.
	// Otherwise a 'w' goes to the option callback like any other letter.
	bool waits = strstr(spec.optstring, "w:") != nullptr;
	optstart();
	int c;
	while ((c = optnext(argc, argv, spec.optstring)) != -1) {
		if (c == '?')
			return kExitUsage;
		if (c == 'w' && waits) {
			if (!parsewait(optarg, &cl->wait))
				return kExitUsage;
		} else if (option == nullptr || !option(ctx, c, optarg)) {
			// A letter is a usage error when there is no callback or the callback rejects it.
			return kExitUsage;
		}
	}
	// Once operands has checked the count against minops..maxops, argc and argv cover only the
	// operands.
	if (!operands(&argc, &argv, spec.minops, spec.maxops))
		return kExitUsage;
	cl->operands = argv;
	cl->count = argc;
	// The history is the first operand, or null when there are none. historyarg checks it only
	// when the spec asks for a history and one is present.
	cl->history = argc > 0 ? argv[0] : nullptr;
	if (spec.history && cl->history != nullptr && !historyarg(cl->history))
		return kExitUsage;
	return kExitOK;
}

bool parsewait(const char *text, int *seconds) {
	int64_t n;
	// The upper bound INT32_MAX makes the cast to int below lossless.
	if (!parsenum(text, 0, INT32_MAX, "-w", &n))
		return false;
	*seconds = static_cast<int>(n);
	return true;
}

int takelock(common::histlock *lk, const char *history, common::lockmode mode,
             int seconds) {
	if (common::lockhistory(lk, history, mode, seconds, kProgram) == 0)
		return 0;
	// A lock not had in time is an operational failure like any other.
	return kExitFail;
}

int inspectunlocked(inspected *ix, const char *history, bool incore) {
	// If settlecommit fails, the history is never opened.
	if (common::settlecommit(history, kProgram) != 0)
		return kExitFail;
	return inspectopen(ix, history, incore);
}

}  // namespace admin
