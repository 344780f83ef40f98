// SPDX-License-Identifier: MIT
// check.cc: dbz check: cross-checks an index and its history both ways and
// reports every place where they disagree.
//
// One pass over the history, front to back: every line's ID must be found
// by a lookup at that line (or at an earlier line with the same ID), and
// every slot on the ID's probe that holds the line's offset is marked in a
// bitmap of the .pag's slots. The lookup is made as the index makes it,
// within the same walk of the probe, reading only candidates other than
// the line itself. Each line's ID is announced to the index a few lines
// before its walk, so that the slot fetches overlap. Afterwards every slot
// in use that no line marked is reported. Memory: the in-core first table,
// one bit per slot and the history reader's buffers; nothing grows with
// the number of lines.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/histread.h"
#include "common/history.h"
#include "common/verdict.h"
#include "common/openindex.h"
#include "dbzcmd/ahead.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/jsonerror.h"
#include "dbzcmd/openinspect.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/progress.h"
#include "dbz/dbz.h"

namespace {

using dbzcmd::inspected;

// The JSON report lists this many disagreements, the first ones found.
constexpr size_t kJsonFirst = 100;
// Items between two looks at the clock for the progress display.
constexpr int64_t kProgressItems = 4096;

// A place where index and history disagree.
struct disagreement {
	bool isline;          // a line of the history, else a slot
	int64_t where;        // the line's number or the slot's
	int64_t offset;       // the line's offset or the slot's value
	std::string id;       // the message ID concerned, when known
	std::string problem;  // what is wrong there
};

struct checkcounts {
	int64_t lines = 0;
	int64_t skipped = 0;     // lines whose ID the tools would not index
	int64_t duplicates = 0;  // lines found at an earlier line of their ID
	int64_t values = 0;      // slots in use
	int64_t badlines = 0;
	int64_t badslots = 0;
	// The disagreements by class: lines the index lacks at or past what
	// it covers and before it, lines whose ID it finds at a later line,
	// lines it finds elsewhere; values past the history's end, and other
	// values no line reaches.
	int64_t unfoundafter = 0, unfoundbefore = 0, twice = 0, elsewhere = 0;
	int64_t beyond = 0, astray = 0;
	// Values at or past what the index covers beyond the end of their
	// key's probe: spilled stores whose probes' first-table slots a
	// crashed writer never wrote back.
	int64_t spilled = 0;
	int64_t covered = -1;    // what the .dir says the index covers
	int64_t size = 0;        // the history's size
	bool json = false;
	std::vector<disagreement> first;  // for the JSON report

	// The .dir's record of what the index covers lies past the history's
	// end: an older history was put in place, or the history was cut
	// back. The lines past that end would pass for indexed.
	bool coverpast() const { return covered > size; }
	// Whether index and history agree in every respect.
	bool agree() const { return badlines + badslots == 0 && !coverpast(); }

	// Prints d at once, or keeps it for the JSON report.
	void report(const disagreement &d) {
		if (json) {
			if (first.size() < kJsonFirst)
				first.push_back(d);
			return;
		}
		if (d.isline)
			printf("line %" PRId64 ": %s: %s\n", d.where, d.id.c_str(),
			       d.problem.c_str());
		else if (d.id.empty())
			printf("slot %" PRId64 ": offset %" PRId64 ": %s\n", d.where,
			       d.offset, d.problem.c_str());
		else
			printf("slot %" PRId64 ": offset %" PRId64 ": %s %s\n", d.where,
			       d.offset, d.id.c_str(), d.problem.c_str());
	}
};

// One bit per slot of the .pag: flat over the first table, where nearly
// every mark falls, and in pages of 4 KiB beyond it, allocated when a bit
// in them is first set, so that the holes of a large sparse .pag cost
// nothing and a damaged slot far out costs one page.
//
// A mark is set kDelay marks after mark() is called, its word fetched
// meanwhile: the flat part of a large table's map is far larger than the
// cache, and a bit set at once waited for its word on every line. test()
// sees the marks after settle().
struct bitmap {
	static constexpr int64_t kPageBits = int64_t{1} << 15;
	static constexpr int64_t kDelay = 16;
	int64_t first = 0;  // slots in the flat part
	std::vector<uint64_t> flat;
	std::unordered_map<int64_t, std::unique_ptr<uint64_t[]>> pages;
	int64_t pending[kDelay];
	int64_t marked = 0;  // calls of mark()
	int64_t settled = 0;  // of them, set
	explicit bitmap(int64_t tablesize)
	    : first(tablesize), flat(static_cast<size_t>((tablesize + 63) / 64)) {}
	void mark(int64_t i) {
		if (i < first)
			__builtin_prefetch(&flat[static_cast<size_t>(i / 64)], 1);
		if (marked - settled == kDelay)
			set(pending[settled++ % kDelay]);
		pending[marked++ % kDelay] = i;
	}
	void settle() {
		while (settled < marked)
			set(pending[settled++ % kDelay]);
	}
	void set(int64_t i) {
		if (i < first) {
			flat[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64);
			return;
		}
		std::unique_ptr<uint64_t[]> &page = pages[(i - first) / kPageBits];
		if (page == nullptr)
			page = std::make_unique<uint64_t[]>(kPageBits / 64);
		auto bit = static_cast<size_t>((i - first) % kPageBits);
		page[bit / 64] |= uint64_t{1} << (bit % 64);
	}
	bool test(int64_t i) const {
		if (i < first)
			return flat[static_cast<size_t>(i / 64)] >> (i % 64) & 1;
		auto at = pages.find((i - first) / kPageBits);
		auto bit = static_cast<size_t>((i - first) % kPageBits);
		return at != pages.end() && (at->second[bit / 64] >> (bit % 64) & 1);
	}
};

// True when offset is the first byte of a line of the history.
bool linestart(const inspected &ix, int64_t offset) {
	return history::linestart(ix.index, offset, ix.basesize);
}

// What a lookup of a line's ID, as quorlin makes it, finds.
struct lookup {
	bool found;
	int64_t offset;  // where, when found
};

// Walks the probe of the line's ID to its end, marking every slot that
// holds the line's offset, and finds what a lookup of the ID finds: the
// first candidate that the base file confirms. The line itself needs no
// reading: it begins with the ID and its separator. Returns 0, or the
// index's status for a .pag read error.
int walk(const inspected &ix, const dbzcmd::pendingline &line, bitmap *marks,
          lookup *found) {
	dbzitem key = dbzidkey(line.key, line.idlen);
	// A separator that folding can change, or that moves the fold point,
	// might fail the confirmation even at the line itself.
	char sep = ix.info.params.separator;
	bool selfmatch = sep != '@' && !(sep >= 'A' && sep <= 'Z') &&
	                 !(sep >= 'a' && sep <= 'z');

	size_t keylen = static_cast<size_t>(key.dsize);
	dbzprobewalk probe;
	dbz_probestart(ix.index, &probe, key.ptr, keylen);
	*found = lookup{false, -1};
	bool decided = false;
	dbzslot v;
	int r;
	while ((r = dbz_probenext(ix.index, &probe, &v)) > 0) {
		if (!v.candidate)
			continue;
		if (v.value == line.offset)
			marks->mark(v.slot);
		if (decided)
			continue;
		int hit = v.value == line.offset && selfmatch ? 1
		                                             : dbz_confirm(ix.index, key.ptr, keylen, v.value);
		// An unreadable candidate is passed over, as the lookup does.
		if (hit > 0) {
			decided = true;
			*found = lookup{true, v.value};
		}
	}
	return r;
}

// Reports the line unless the lookup found it or an earlier line with the
// same ID.
void findline(const inspected &ix, const dbzcmd::pendingline &line,
              const lookup &found, checkcounts *t) {
	if (found.found && found.offset == line.offset)
		return;
	if (found.found && found.offset < line.offset && linestart(ix, found.offset)) {
		t->duplicates++;
		return;
	}
	disagreement d{true, line.number, line.offset,
	               std::string(line.key, line.idlen), ""};
	if (!found.found) {
		d.problem = "not found in the index";
		if (t->covered >= 0 && line.offset < t->covered)
			t->unfoundbefore++;
		else
			t->unfoundafter++;
	} else {
		d.problem = "the index finds offset " + std::to_string(found.offset) +
		            " instead of " + std::to_string(line.offset);
		// The lookup confirmed the ID there: a later line of the same ID.
		if (found.offset > line.offset && linestart(ix, found.offset))
			t->twice++;
		else
			t->elsewhere++;
	}
	t->badlines++;
	t->report(d);
}

// Says why a slot in use that no line marked is wrong.
void reportslot(const inspected &ix, const dbzslot &v, checkcounts *t) {
	t->badslots++;
	disagreement d{false, v.slot, v.value, "", ""};
	int64_t off = v.value;
	char id[DBZ_MAXLOOKUPKEY + 1];
	int64_t len;
	if (off < 0 || off >= ix.basesize) {
		d.problem = "beyond the end of the history";
		t->beyond++;
		t->report(d);
		return;
	}
	bool astray = true;
	if (!linestart(ix, off)) {
		d.problem = "not the start of a line";
	} else if ((len = dbzcmd::recordid(&ix, off, id, sizeof id - 1)) < 0 ||
	           !history::indexable(id, static_cast<size_t>(len))) {
		d.problem = "the line there has no message ID that could be indexed";
	} else {
		id[len] = '\0';
		d.id.assign(id, static_cast<size_t>(len));
		dbzitem key = dbzidkey(id, static_cast<size_t>(len));
		size_t keylen = static_cast<size_t>(key.dsize);
		if (dbz_probeplace(ix.index, key.ptr, keylen, v.slot) <= 0)
			d.problem = "does not hash to this slot's probe";
		else if (v.tagged && v.tag != dbz_keytag(ix.index, key.ptr, keylen))
			d.problem = "carries another key's tag here";
		else if (t->covered >= 0 && off >= t->covered) {
			d.problem = "lies beyond the end of its key's probe, past what the index covers";
			astray = false;
		} else {
			d.problem = "lies beyond the end of its key's probe";
		}
	}
	(astray ? t->astray : t->spilled)++;
	t->report(d);
}

// Looks a line up and marks its slots. False after printing the cause on a
// .pag read error.
bool checkline(const inspected &ix, const dbzcmd::pendingline &line, bitmap *marks,
               checkcounts *t) {
	lookup found;
	if (int r = walk(ix, line, marks, &found); r != 0) {
		dbzcmd::dbzerr(r, "%s.pag", ix.history);
		return false;
	}
	findline(ix, line, found, t);
	return true;
}

// The pass over the history. Returns false on a read error.
bool checklines(const inspected &ix, bitmap *marks, checkcounts *t) {
	history::histreader r;
	if (!history::histopen(&r, ix.history)) {
		dbzcmd::syserr("%s", ix.history);
		return false;
	}
	char sep = ix.info.params.separator;
	dbzcmd::progress pg;
	dbzcmd::progressstart(&pg, false, ix.history, r.size, "bytes");
	dbzcmd::aheadlines ahead;
	ahead.index = ix.index;
	history::histline line;
	int got;
	while ((got = history::histnext(&r, &line)) == 1) {
		if (line.number % kProgressItems == 0)
			dbzcmd::progressshow(&pg, line.offset, line.number, false);
		t->lines++;
		size_t idlen;
		bool hassep = history::lineid(line.text, line.len, sep, &idlen);
		// The tools index only well-formed IDs that fit a key.
		if (!hassep || !history::indexable(line.text, idlen)) {
			t->skipped++;
			continue;
		}
		const dbzcmd::pendingline *due = dbzcmd::aheadput(&ahead, line, idlen);
		if (due != nullptr && !checkline(ix, *due, marks, t)) {
			history::histclose(&r);
			return false;
		}
	}
	for (const dbzcmd::pendingline *due; got == 0 && (due = dbzcmd::aheadtake(&ahead)) != nullptr;)
		if (!checkline(ix, *due, marks, t)) {
			history::histclose(&r);
			return false;
		}
	if (got < 0) {
		dbzcmd::syserr("%s", ix.history);
		history::histclose(&r);
		return false;
	}
	dbzcmd::progressshow(&pg, r.pos, r.lines, true);
	history::histclose(&r);
	return true;
}

// The pass over the slots.
bool checkslots(const inspected &ix, const bitmap &marks, checkcounts *t) {
	dbzslotwalk slots;
	dbzslot v;
	dbzcmd::progress pg;
	int r = dbz_walkstart(ix.index, &slots);
	if (r == 0) {
		std::string pag = std::string(ix.history) + history::kPagSuffix;
		dbzcmd::progressstart(&pg, false, pag.c_str(), slots.end, "slots");
		while ((r = dbz_walknext(ix.index, &slots, &v)) > 0) {
			if (t->values % kProgressItems == 0)
				dbzcmd::progressshow(&pg, v.slot, -1, false);
			t->values++;
			if (!marks.test(v.slot))
				reportslot(ix, v, t);
		}
		if (r == 0)
			dbzcmd::progressshow(&pg, slots.end, -1, true);
	}
	if (r < 0) {
		dbzcmd::dbzerr(r, "%s.pag", ix.history);
		return false;
	}
	return true;
}

// The state the disagreements show, as the other tools judge it.
common::indexverdict verdictof(const char *history, const checkcounts &t) {
	common::indexfacts f;
	f.size = t.size;
	f.covered = t.covered;
	f.unfoundafter = t.unfoundafter;
	f.unfoundbefore = t.unfoundbefore;
	f.twice = t.twice;
	f.beyond = t.beyond;
	f.astray = t.astray;
	f.spilled = t.spilled;
	if (t.elsewhere > 0)
		f.damage.push_back(std::to_string(t.elsewhere) +
		                   " lines are found at an offset that is not theirs");
	return common::judge(history, f);
}

// One line for each class of disagreement found, with the command that
// mends it, as the model names it for that class alone.
void printclasses(const char *history, const checkcounts &t) {
	const struct {
		int64_t checkcounts::*n;
		const char *what;
	} classes[] = {
	    {&checkcounts::unfoundafter, "lines past what the index covers are not in it"},
	    {&checkcounts::spilled, "values past what the index covers lie beyond the end of their "
	                      "key's probe (stores ahead of a checkpoint a crash lost)"},
	    {&checkcounts::unfoundbefore, "lines that the index covers are not in it"},
	    {&checkcounts::twice, "IDs recorded twice, the index finding their later line"},
	    {&checkcounts::elsewhere, "lines found at an offset that is not theirs"},
	    {&checkcounts::beyond, "values point past the history's end"},
	    {&checkcounts::astray, "values lie where no lookup of their line finds them"},
	};
	for (const auto &c : classes) {
		if (t.*c.n == 0)
			continue;
		checkcounts one;
		one.covered = t.covered;
		one.size = t.size;
		one.*c.n = t.*c.n;
		printf("  %" PRId64 " %s: run \"%s\"\n", t.*c.n, c.what,
		       verdictof(history, one).fix.c_str());
	}
	if (t.coverpast()) {
		checkcounts one;
		one.covered = t.covered;
		one.size = t.size;
		printf("  the index covers %" PRId64 " bytes of a history of %" PRId64 ": run \"%s\"\n",
		       t.covered, t.size, verdictof(history, one).fix.c_str());
	}
}

// The report as one JSON object: the counts and the first disagreements.
void printjson(const char *history, const checkcounts &t, const common::indexverdict &v) {
	dbzcmd::jsonanswered();
	printf("{\"history\":");
	dbzcmd::jsonstring(history, strlen(history));
	printf(",\"lines\":%" PRId64 ",\"notindexable\":%" PRId64
	       ",\"repeated\":%" PRId64 ",\"slots\":%" PRId64
	       ",\"disagreements\":%" PRId64 ",\"badlines\":%" PRId64
	       ",\"badslots\":%" PRId64 ",\"agree\":%s,",
	       t.lines, t.skipped, t.duplicates, t.values,
	       t.badlines + t.badslots, t.badlines, t.badslots,
	       t.agree() ? "true" : "false");
	printf("\"classes\":{\"unfoundafter\":%" PRId64 ",\"unfoundbefore\":%" PRId64
	       ",\"twice\":%" PRId64 ",\"elsewhere\":%" PRId64 ",\"beyond\":%" PRId64
	       ",\"astray\":%" PRId64 ",\"spilled\":%" PRId64 "},\"state\":",
	       t.unfoundafter, t.unfoundbefore, t.twice, t.elsewhere, t.beyond, t.astray,
	       t.spilled);
	dbzcmd::jsonstring(common::statename(v.state), strlen(common::statename(v.state)));
	printf(",\"fix\":");
	dbzcmd::jsonstring(v.fix.data(), v.fix.size());
	printf(",\"first\":[");
	const char *sep = "";
	for (const disagreement &d : t.first) {
		printf("%s{\"%s\":%" PRId64 ",\"offset\":%" PRId64 ",\"id\":", sep,
		       d.isline ? "line" : "slot", d.where, d.offset);
		if (d.id.empty())
			printf("null");
		else
			dbzcmd::jsonstring(d.id.data(), d.id.size());
		printf(",\"problem\":");
		dbzcmd::jsonstring(d.problem.data(), d.problem.size());
		putchar('}');
		sep = ",";
	}
	printf("]}\n");
}

}  // namespace

int cmd_check(int argc, char **argv) {
	checkcounts t;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"jw:"}, &t.json))
		return status;
	const char *history = cl.history;

	// Shared: other checks may run alongside, writers wait, so that the
	// verdict is about a quiet index.
	if (int status = dbzcmd::takelock(&cl, common::lockmode::shared))
		return status;
	inspected ix;
	if (int status = dbzcmd::inspectopen(&ix, history, true))
		return status;
	bitmap marks(ix.info.params.tablesize);
	t.covered = dbz_covered(ix.index);
	t.size = ix.basesize;
	bool ok = checklines(ix, &marks, &t);
	marks.settle();
	ok = ok && checkslots(ix, marks, &t);
	common::indexverdict v = verdictof(history, t);
	dbzcmd::inspectclose(&ix);
	if (ok && t.json) {
		printjson(history, t, v);
	} else if (ok) {
		int64_t bad = t.badlines + t.badslots;
		printf("%s: %" PRId64 " lines (%" PRId64 " not indexable, %" PRId64
		       " repeated IDs), %" PRId64 " slots in use: ",
		       history, t.lines, t.skipped, t.duplicates, t.values);
		if (t.agree())
			printf("index and history agree\n");
		else if (bad == 0)
			printf("the index covers more than the history holds\n");
		else
			printf("%" PRId64 " disagreements (%" PRId64 " lines, %" PRId64
			       " slots)\n",
			       bad, t.badlines, t.badslots);
		printclasses(history, t);
		if (!v.fix.empty())
			printf("%s: %s: run \"%s\"\n", history, common::statename(v.state),
			       v.fix.c_str());
	}
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	if (!ok)
		return kExitFail;
	return t.agree() ? kExitOK : kExitNo;
}
