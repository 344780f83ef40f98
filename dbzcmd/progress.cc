// SPDX-License-Identifier: MIT
// progress.cc: the progress line of long runs on a terminal.
#include "dbzcmd/progress.h"

#include "dbzcmd/cli.h"
#include "common/io.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace dbzcmd {

// The line is on only when quiet is unset and standard error is a terminal. shown starts at 0, so
// the first call always prints.
void progressstart(progress *pg, bool quiet, const char *name, int64_t total,
                   const char *unit) {
	*pg = progress{!quiet && isatty(2) != 0, common::clockseconds(), 0, name, total, unit};
}

void progressshow(progress *pg, int64_t done, int64_t lines, bool last) {
	if (!pg->on)
		return;
	double t = common::clockseconds();
	// Between the first line and the last, redrawing happens at most once a second.
	if (!last && pg->shown != 0 && t - pg->shown < 1.0)
		return;
	pg->shown = t;
	double elapsed = t - pg->started;
	// With a total of 0 the line shows 100%; done 250 of total 1000 gives 25.
	int pct = pg->total > 0 ? static_cast<int>(done * 100 / pg->total) : 100;
	fprintf(stderr, "\r%s: %s: %lld of %lld %s (%d%%)", kProgram, pg->name,
	        static_cast<long long>(done), static_cast<long long>(pg->total),
	        pg->unit, pct);
	if (lines >= 0)
		fprintf(stderr, ", %lld lines, %.0f lines/s",
		        static_cast<long long>(lines),
		        elapsed > 0 ? static_cast<double>(lines) / elapsed : 0.0);
	// The trailing spaces blank leftovers of a longer earlier line, and the last call ends the
	// line with a newline.
	fputs(last ? "\n" : "   ", stderr);
}

}  // namespace dbzcmd
