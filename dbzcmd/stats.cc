// SPDX-License-Identifier: MIT
// stats.cc: dbz stats: an index's configuration, usage counts, table load
// and probe lengths, and its state with the command that mends it. Read
// without the lock; measured, judged and printed by the steps of stats.h.
#include "dbzcmd/stats.h"

#include "common/verdict.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/openinspect.h"
#include "dbzcmd/prologue.h"

namespace {

// Ends a report: closes the index and flushes standard output. For
// monitoring, the status is 0 healthy, 1 wants attention, 3 a failure.
int finish(dbzcmd::inspected *ix, bool ok, const common::indexverdict &v) {
	dbzcmd::inspectclose(ix);
	if (!dbzcmd::stdoutflushed() || !ok)
		return kExitFail;
	return v.status() == 0 ? kExitOK : kExitNo;
}

}  // namespace

int cmd_stats(int argc, char **argv) {
	bool json = false, brief = false;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"bj"}, [&](int c, const char *) {
		    (c == 'b' ? brief : json) = true;
		    return true;
	    }))
		return status;
	dbzcmd::inspected ix;
	// The brief report needs no in-core table: it reads samples.
	if (int status = dbzcmd::inspectunlocked(&ix, cl.history, !brief))
		return status;
	if (brief) {
		dbzcmd::statbrief b;
		bool ok = dbzcmd::measurebrief(ix, &b);
		if (ok) {
			dbzcmd::judgebrief(ix, &b);
			dbzcmd::printbrief(ix, b, json);
		}
		return finish(&ix, ok, b.verdict);
	}
	dbzcmd::statfigures f;
	bool ok = dbzcmd::measurefull(ix, &f);
	if (ok) {
		dbzcmd::judgefull(ix, &f);
		dbzcmd::printfull(ix, f, json);
	}
	return finish(&ix, ok, f.verdict);
}
