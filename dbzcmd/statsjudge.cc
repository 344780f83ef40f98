// SPDX-License-Identifier: MIT
// statsjudge.cc: dbz stats' verdict: what was measured, and what the
// history and its surroundings tell (what the index covers, the last lines
// it says it covers, a writer holding the lock, values that are not the
// history's, temporaries beside it), as facts for the one model of an
// index's state.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/indexfit.h"
#include "common/lock.h"
#include "common/verdict.h"
#include "dbz/dbz.h"
#include "dbzcmd/stats.h"
#include "dbzcmd/tempindex.h"

namespace dbzcmd {

namespace {

// A first table fuller than this is reported as full: new IDs then walk
// long probes before they find an empty slot, and soon spill.
constexpr double kFullLoad = 0.9;
// The last lines the index covers, read to look them up.
char coverbuf[history::kTailBytes + 1];

// The table size and tag layout that dbz rebuild derives from p for the
// history: sized for its lines too, and with room for it to grow.
void rebuildpick(const inspected &ix, statfigures *f) {
	dbzparams next = ix.info.params;
	dbzrebuildconf(&next);
	dbzfitconf(&next, f->lines, ix.basesize);
	f->newsize = next.tablesize;
	f->newspan = next.tagspan;
	f->newflag = next.tagflag;
	f->newpos = next.tagpos;
}

// What the brief and the full report both learn: the history's size and
// what the index covers of it, its last lines looked up, whether a writer
// holds it, whether the index's values are the history's, whether the
// layout stores its offsets, and temporaries beside it.
common::indexfacts basefacts(const inspected &ix, const common::tailsample &t) {
	const dbzparams &p = ix.info.params;
	common::indexfacts f;
	f.size = ix.basesize;
	f.covered = dbz_covered(ix.index);
	f.writer = common::writerholds(ix.history);
	f.after = t.after;
	f.aftermissing = t.aftermissing;
	// The last lines the index says it covers, which an emptied index or
	// another history's lacks, however many lines lie past them.
	common::tailsample c;
	if (f.covered > 0 &&
	    common::sampletail(ix.index, ix.basefd, coverbuf, &c, f.covered, f.covered)) {
		f.before = c.looked;
		f.beforemissing = c.missing;
	}
	f.misfit = common::unfitvalues(ix.index, ix.history);
	// A build or expiry that holds the lock is making its temporaries now.
	if (!f.writer)
		f.leftby = leftover(ix.history);
	if (common::outgrown(ix.basesize, p)) {
		char why[256];
		snprintf(why, sizeof why,
		         "the history's %" PRId64 " bytes are past the largest offset "
		         "the tag layout stores, %" PRId64 ": new IDs are refused",
		         ix.basesize, dbzmaxvalue(&p));
		f.rebuild.push_back(why);
	}
	return f;
}

// The reasons to rebuild that the table's load gives, for the full report
// (counted) and the brief one (estimated from samples: "about").
void tablereasons(const dbzparams &p, int64_t spilled, int64_t values,
                  double load, bool estimate, std::vector<std::string> *reasons) {
	const char *about = estimate ? "about " : "";
	char why[256];
	if (common::spills(spilled, values)) {
		snprintf(why, sizeof why,
		         "the first table spills: %s%" PRId64 " values in further tables",
		         about, spilled);
		reasons->push_back(why);
	}
	if (load > kFullLoad) {
		snprintf(why, sizeof why, "the first table is %s%.1f%% full", about,
		         100 * load);
		reasons->push_back(why);
	}
	if (p.untagged[0] > 0) {
		snprintf(why, sizeof why,
		         "%" PRId64 " stores of this period reached into the tag field",
		         p.untagged[0]);
		reasons->push_back(why);
	}
}

}  // namespace

void judgefull(const inspected &ix, statfigures *f) {
	const dbzparams &p = ix.info.params;
	char why[256];
	common::indexfacts facts = basefacts(ix, f->tail);
	tablereasons(p, f->values - f->inuse.at(0), f->values, f->load, false,
	             &facts.rebuild);
	// Damage: what the .pag holds cannot be what the stores put there.
	if (!p.legacy && f->values < p.usage[0]) {
		snprintf(why, sizeof why,
		         "the .pag holds %" PRId64 " values, fewer than the %" PRId64
		         " stores recorded since the index was made (failed stores "
		         "count there too)",
		         f->values, p.usage[0]);
		facts.damage.push_back(why);
	}
	// Values past what the index covers that no line's probe reached are a
	// crashed or running writer's spilled stores; the others no line
	// reaches are damage: stranded, past the end, or astray.
	facts.spilled = f->pastvalues - f->reachedpast;
	int64_t stranded = f->stranded - f->strandedpast;
	if (stranded > 0) {
		snprintf(why, sizeof why,
		         "%" PRId64 " values stand where no key's probe reaches them "
		         "(a table size that does not belong to this .pag?)",
		         stranded);
		facts.damage.push_back(why);
	}
	facts.beyond = f->beyond;
	facts.astray = f->unreachable - facts.spilled - stranded - f->beyond;
	if (facts.astray < 0)
		facts.astray = 0;
	facts.unfoundafter = f->unfoundafter;
	facts.unfoundbefore = f->unfoundbefore;
	facts.twice = f->twice;
	f->verdict = common::judge(ix.history, facts);
	rebuildpick(ix, f);
}


void judgebrief(const inspected &ix, statbrief *b) {
	const dbzparams &p = ix.info.params;
	int64_t values = static_cast<int64_t>(b->load * static_cast<double>(p.tablesize)) +
	                 b->spilled;
	common::indexfacts facts = basefacts(ix, b->tail);
	if (b->pastread) {
		if (b->past.whole) {
			facts.after = b->past.looked;
			facts.aftermissing = b->past.missing;
		} else {
			facts.unfoundafter = b->past.missing;
		}
		facts.twice = b->past.twice;
	}
	tablereasons(p, b->spilled, values, b->load, true, &facts.rebuild);
	b->verdict = common::judge(ix.history, facts);
}

}  // namespace dbzcmd
