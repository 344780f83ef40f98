// SPDX-License-Identifier: MIT
// stats.cc: dbz stats: an index's configuration, usage counts, table load
// and probe lengths, and whether it wants a rebuild.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbzcmd/ahead.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/jsonerror.h"
#include "dbzcmd/openinspect.h"
#include "dbzcmd/progress.h"
#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "dbzcmd/tempindex.h"
#include "common/indexfit.h"
#include "common/verdict.h"
#include "common/openindex.h"
#include "common/lock.h"
#include "dbz/dbz.h"

namespace {

using dbzcmd::inspected;

// A first table fuller than this is reported as full: new IDs then walk
// long probes before they find an empty slot, and soon spill.
constexpr double kFullLoad = 0.9;
// Probe lengths are counted exactly up to this; longer ones share the last
// bucket (their maximum is still exact).
constexpr int64_t kLengthCap = 1 << 16;
// Values between two looks at the clock for the progress display.
constexpr int64_t kProgressValues = 4096;
// The history's end, read to look its last lines up.
char tailbuf[history::kTailBytes + 1];
// Width of the longest bar of the text histogram.
constexpr int kBarWidth = 40;

struct figures {
	int64_t tables = 1;          // tables the .pag reaches into
	// Slots in use in the first table and in each further table that has
	// any, by table number (0 for the first): the empty tables of a large
	// sparse .pag cost neither memory nor output.
	std::map<int64_t, int64_t> inuse;
	int64_t values = 0;          // slots in use in all tables
	int64_t tagged = 0;
	int64_t unreachable = 0;     // values their key's probe never finds
	std::vector<int64_t> lengths = std::vector<int64_t>(kLengthCap + 1);
	double lengthsum = 0;
	int64_t measured = 0;        // values with a probe length
	int64_t maxlength = 0;
	int64_t p99 = 0;
	double load = 0;
	int64_t newsize = 0;         // what a rebuild picks
	int64_t newspan = 0, newflag = 0;
	int32_t newpos = 0;
	int64_t lines = -1;          // the history's lines, when counted
	common::tailsample tail{0, 0};  // its last lines looked up
	int64_t stranded = 0;        // values no key's probe can reach
	int64_t beyond = 0;          // values past the history's end
	// Lines whose offset no slot on their ID's probe holds: at or past what
	// the index covers, before it, and those whose ID a lookup finds at a
	// later line.
	int64_t unfoundafter = 0, unfoundbefore = 0, twice = 0;
	common::indexverdict verdict;
};

// Whether each of the last `span` slots that a walk passed was in use,
// kept by slot number modulo span.
class recentslots {
public:
	explicit recentslots(int64_t span)
	    : size_(span), bits_(static_cast<size_t>(span / 64 + 1)) {}

	// Records that slot is in use and every slot since the last one
	// recorded is empty; returns whether slot - span was in use.
	bool record(int64_t slot) {
		if (slot - last_ > size_)
			std::fill(bits_.begin(), bits_.end(), 0);
		else
			for (int64_t s = last_ + 1; s < slot; s++)
				put(s, false);
		bool before = slot >= size_ && get(slot);
		put(slot, true);
		last_ = slot;
		return before;
	}

private:
	bool get(int64_t s) const {
		size_t i = static_cast<size_t>(s % size_);
		return (bits_[i / 64] >> (i % 64) & 1) != 0;
	}
	void put(int64_t s, bool on) {
		size_t i = static_cast<size_t>(s % size_);
		uint64_t bit = uint64_t{1} << (i % 64);
		bits_[i / 64] = on ? bits_[i / 64] | bit : bits_[i / 64] & ~bit;
	}

	int64_t size_;
	int64_t last_ = -1;
	std::vector<uint64_t> bits_;
};

// The table size and tag layout that dbz rebuild derives from p for the
// history: sized for its lines too, and with room for it to grow.
void rebuildpick(const inspected &ix, figures *f) {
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
	    common::sampletail(ix.index, ix.basefd, tailbuf, &c, f.covered, f.covered)) {
		f.before = c.looked;
		f.beforemissing = c.missing;
	}
	f.misfit = common::unfitvalues(ix.index, ix.history);
	// A build or expiry that holds the lock is making its temporaries now.
	if (!f.writer)
		f.leftby = dbzcmd::leftover(ix.history);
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

// Walks the probe of every line's ID, in the history's order, to its end:
// a slot on it that holds the line's offset (and a tag the ID may carry) is
// that value's place, and its step on the probe the value's probe length.
// One sequential read of the history and the probes' own slots, announced
// a few lines ahead; no value's key is read at random. Sets f->lines and
// *reached, the values found so. False after printing the cause.
bool measurelines(const inspected &ix, figures *f, int64_t *reached) {
	history::histreader r;
	if (!history::histopen(&r, ix.history)) {
		dbzcmd::syserr("%s", ix.history);
		return false;
	}
	dbzcmd::progress pg;
	dbzcmd::progressstart(&pg, false, ix.history, r.size, "bytes");
	char sep = ix.info.params.separator;
	dbzcmd::aheadlines ahead;
	ahead.index = ix.index;
	history::histline line;
	const dbzcmd::pendingline *due;
	bool ok = true;
	int got;
	*reached = 0;
	int64_t covered = dbz_covered(ix.index);
	std::vector<int64_t> matched;
	auto place = [&](const dbzcmd::pendingline &l) {
		dbzprobewalk probe;
		dbzslot v;
		int64_t n = 0;
		int step;
		bool placed = false;
		// A table smaller than a probe's run in it is walked round more
		// than once: each slot counts once.
		matched.clear();
		dbzitem key = dbzidkey(l.key, l.idlen);
		dbz_probestart(ix.index, &probe, key.ptr, static_cast<size_t>(key.dsize));
		while ((step = dbz_probenext(ix.index, &probe, &v)) > 0) {
			n++;
			if (!v.candidate || v.value != l.offset ||
			    std::find(matched.begin(), matched.end(), v.slot) != matched.end())
				continue;
			matched.push_back(v.slot);
			placed = true;
			++*reached;
			f->lengths[static_cast<size_t>(n < kLengthCap ? n : kLengthCap)]++;
			f->lengthsum += static_cast<double>(n);
			f->measured++;
			if (n > f->maxlength)
				f->maxlength = n;
		}
		if (step < 0) {
			errno = common::statuserrno(step);
			dbzcmd::syserr("%s.pag", ix.history);
			return false;
		}
		if (placed)
			return true;
		// Not in the index: a repeated ID whose first line is found, one
		// whose later line is found instead, or a line lost.
		int64_t at = -1;
		int found = history::findid(ix.index, l.key, l.idlen, &at);
		if (found < 0 && found != DBZ_ECORRUPT) {
			errno = common::statuserrno(found);
			dbzcmd::syserr("%s.pag", ix.history);
			return false;
		}
		if (found != 0)
			at = -1;
		if (at >= 0 && at < l.offset)
			return true;
		if (at > l.offset)
			f->twice++;
		else if (covered >= 0 && l.offset < covered)
			f->unfoundbefore++;
		else
			f->unfoundafter++;
		return true;
	};
	while (ok && (got = history::histnext(&r, &line)) == 1) {
		if (line.number % kProgressValues == 0)
			dbzcmd::progressshow(&pg, line.offset, line.number, false);
		size_t idlen;
		if (!history::lineid(line.text, line.len, sep, &idlen) ||
		    !history::indexable(line.text, idlen))
			continue;
		if ((due = dbzcmd::aheadput(&ahead, line, idlen)) != nullptr)
			ok = place(*due);
	}
	while (ok && got == 0 && (due = dbzcmd::aheadtake(&ahead)) != nullptr)
		ok = place(*due);
	if (ok && got < 0) {
		dbzcmd::syserr("%s", ix.history);
		ok = false;
	}
	if (ok) {
		f->lines = r.lines;
		dbzcmd::progressshow(&pg, r.pos, r.lines, true);
	}
	history::histclose(&r);
	return ok;
}

// Reads every slot, to count the slots in use, and walks every line's
// probe, to measure the values' probe lengths.
bool measure(const inspected &ix, figures *f) {
	int64_t size = ix.info.params.tablesize;
	dbzslotwalk walk;
	if (int s = dbz_walkstart(ix.index, &walk); s != 0) {
		errno = common::statuserrno(s);
		dbzcmd::syserr("%s.pag", ix.history);
		return false;
	}
	int64_t tables = walk.end / size + (walk.end % size != 0);
	f->tables = tables > 0 ? tables : 1;
	f->inuse[0] = 0;
	// A value in a later table is reached only by a probe that found the
	// slot before it in use: the one at the position before in the same
	// table, or at the first step of the table, the one at that position
	// in the table before.
	std::unique_ptr<recentslots> recent;
	if (walk.end > size)
		recent = std::make_unique<recentslots>(size + 1);
	int64_t previous = -1;  // the last slot in use
	dbzslot v;
	int r;
	dbzcmd::progress pg;
	std::string pag = std::string(ix.history) + history::kPagSuffix;
	dbzcmd::progressstart(&pg, false, pag.c_str(), walk.end, "slots");
	while ((r = dbz_walknext(ix.index, &walk, &v)) > 0) {
		if (f->values % kProgressValues == 0)
			dbzcmd::progressshow(&pg, v.slot, -1, false);
		bool oneback = recent != nullptr && recent->record(v.slot);
		if (v.slot >= size && v.slot % size != 0 && previous != v.slot - 1 &&
		    !oneback)
			f->stranded++;
		previous = v.slot;
		f->inuse[v.slot / size]++;
		f->values++;
		if (v.value >= ix.basesize)
			f->beyond++;
		if (v.tagged)
			f->tagged++;
	}
	if (r < 0) {
		errno = common::statuserrno(r);
		dbzcmd::syserr("%s.pag", ix.history);
		return false;
	}
	dbzcmd::progressshow(&pg, walk.end, -1, true);
	int64_t reached;
	if (!measurelines(ix, f, &reached))
		return false;
	f->unreachable = f->values - reached;
	// The 99th percentile: the smallest length that at least 99% of the
	// measured values do not exceed.
	int64_t need = (f->measured * 99 + 99) / 100, seen = 0;
	for (int64_t n = 1; n <= kLengthCap && f->measured > 0; n++) {
		seen += f->lengths[static_cast<size_t>(n)];
		if (seen >= need) {
			f->p99 = n;
			break;
		}
	}
	f->load = static_cast<double>(f->inuse.at(0)) / static_cast<double>(size);
	return true;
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

void judge(const inspected &ix, figures *f) {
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
	if (f->stranded > 0) {
		snprintf(why, sizeof why,
		         "%" PRId64 " values stand where no key's probe reaches them "
		         "(a table size that does not belong to this .pag?)",
		         f->stranded);
		facts.damage.push_back(why);
	}
	facts.beyond = f->beyond;
	// Values no line's probe reached: past the end, or astray.
	facts.astray = f->unreachable - f->stranded - f->beyond;
	if (facts.astray < 0)
		facts.astray = 0;
	facts.unfoundafter = f->unfoundafter;
	facts.unfoundbefore = f->unfoundbefore;
	facts.twice = f->twice;
	f->verdict = common::judge(ix.history, facts);
	rebuildpick(ix, f);
}

const char *verdict(const figures &f) { return f.verdict.verdict; }

// The reasons of v: those of a damaged state (damaged true) or the others.
std::vector<std::string> reasonsof(const common::indexverdict &v, bool damaged) {
	std::vector<std::string> out;
	for (const common::finding &r : v.reasons)
		if ((r.state >= common::condition::twice) == damaged)
			out.push_back(r.why);
	return out;
}

const char *casemodetext(char mode) {
	switch (mode) {
	case '=':
		return "fold whole keys";
	case 'C':
		return "fold from the first '@', whole postmaster keys";
	default:
		return "no folding";
	}
}

// "bits 26-30" for a mask of consecutive bits; any other mask in hex.
std::string bits(uint64_t mask) {
	if (mask == 0)
		return "none";
	int lo = __builtin_ctzll(mask), hi = 63 - __builtin_clzll(mask);
	char buf[64];
	uint64_t run = (hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1))) -
	               (uint64_t{1} << lo);
	if (run == mask && lo == hi)
		snprintf(buf, sizeof buf, "bit %d", lo);
	else if (run == mask)
		snprintf(buf, sizeof buf, "bits %d-%d", lo, hi);
	else
		snprintf(buf, sizeof buf, "mask 0x%" PRIx64, mask);
	return buf;
}

// Histogram buckets: 1, 2, 3-4, 5-8, ... up to the longest probe.
struct bucket {
	int64_t lo, hi, count;
};

std::vector<bucket> buckets(const figures &f) {
	std::vector<bucket> out;
	for (int64_t lo = 1, hi = 1; lo <= f.maxlength && lo <= kLengthCap;
	     lo = hi + 1, hi = 2 * hi) {
		bucket b{lo, hi < kLengthCap ? hi : kLengthCap, 0};
		for (int64_t n = b.lo; n <= b.hi; n++)
			b.count += f.lengths[static_cast<size_t>(n)];
		out.push_back(b);
	}
	return out;
}

void printtext(const inspected &ix, const figures &f) {
	const dbzinfo &s = ix.info;
	const dbzparams &p = s.params;
	printf("index         %s\n", ix.history);
	printf("table size    %" PRId64 " slots; the .pag holds %" PRId64
	       " table%s\n",
	       p.tablesize, f.tables, f.tables == 1 ? "" : "s");
	printf("separator     %d\n", static_cast<unsigned char>(p.separator));
	printf("case mode     %c (%s)\n", p.casemode, casemodetext(p.casemode));
	printf("tag layout    flag %" PRId64 ", span %" PRId64 ", position %d: "
	       "tag field %s, enable %s\n",
	       p.tagflag, p.tagspan, p.tagpos, bits(s.tagfield).c_str(),
	       bits(s.tagenable).c_str());
	printf("byte order   ");
	for (int b : p.byteorder)
		printf(" %d", b);
	printf(" (%s)\n", s.sameorder ? "this machine's" : "not this machine's");
	printf("legacy        %s\n", p.legacy ? "yes (empty .dir)" : "no");
	printf("largest value %" PRId64 " (the tag layout's; every offset up to it "
	       "can be stored)\n",
	       dbzmaxvalue(&p));
	printf("history       %" PRId64 " bytes, %" PRId64 " lines; %d of its last "
	       "%d IDs not in the index\n",
	       ix.basesize, f.lines, f.tail.missing, f.tail.looked);
	printf("period        stores    untagged\n");
	for (int i = 0; i < DBZ_NPERIODS; i++)
		printf("%6d  %12" PRId64 "  %10" PRId64 "\n", i, p.usage[i],
		       p.untagged[i]);
	printf("in use        %" PRId64 " of %" PRId64 " slots in table 1, "
	       "load factor %.4f\n",
	       f.inuse.at(0), p.tablesize, f.load);
	for (const auto &[t, n] : f.inuse)
		if (t > 0)
			printf("              %" PRId64 " in table %" PRId64 "\n", n, t + 1);
	printf("values        %" PRId64 " (%" PRId64 " tagged, %" PRId64
	       " untagged, %" PRId64 " off their probe)\n",
	       f.values, f.tagged, f.values - f.tagged, f.unreachable);
	if (f.measured > 0) {
		printf("probe length  mean %.3f, 99th percentile %s%" PRId64
		       ", maximum %" PRId64 "\n",
		       f.lengthsum / static_cast<double>(f.measured),
		       f.p99 >= kLengthCap ? ">=" : "", f.p99, f.maxlength);
		std::vector<bucket> bs = buckets(f);
		int64_t top = 0;
		for (const bucket &b : bs)
			if (b.count > top)
				top = b.count;
		for (const bucket &b : bs) {
			char range[48];
			if (b.lo == b.hi)
				snprintf(range, sizeof range, "%" PRId64, b.lo);
			else
				snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, b.lo,
				         b.hi);
			int width = static_cast<int>(
			    (b.count * kBarWidth + top - 1) / (top > 0 ? top : 1));
			printf("%13s  %-*s %" PRId64 "\n", range, kBarWidth,
			       std::string(static_cast<size_t>(width), '#').c_str(), b.count);
		}
	}
	printf("state         %s\n", common::statename(f.verdict.state));
	printf("verdict       %s\n", verdict(f));
	for (const common::finding &r : f.verdict.reasons)
		printf("              %s\n", r.why.c_str());
	if (!f.verdict.fix.empty())
		printf("fix           %s\n", f.verdict.fix.c_str());
	printf("rebuild       dbz rebuild would pick size %" PRId64, f.newsize);
	if (f.newspan != p.tagspan || f.newpos != p.tagpos)
		printf(", tag span %" PRId64 " (flag %" PRId64 ", position %d)",
		       f.newspan, f.newflag, f.newpos);
	printf("\n");
}

void jsonstring(const char *text) { dbzcmd::jsonstring(text, strlen(text)); }

// The strings of list as a JSON array.
void jsonlist(const std::vector<std::string> &list) {
	putchar('[');
	for (size_t i = 0; i < list.size(); i++) {
		if (i > 0)
			putchar(',');
		jsonstring(list[i].c_str());
	}
	putchar(']');
}

void jsonarray(const int64_t *v, size_t n) {
	putchar('[');
	for (size_t i = 0; i < n; i++)
		printf("%s%" PRId64, i ? "," : "", v[i]);
	putchar(']');
}

void printjson(const inspected &ix, const figures &f) {
	dbzcmd::jsonanswered();
	const dbzinfo &s = ix.info;
	const dbzparams &p = s.params;
	char mode[2] = {p.casemode, '\0'};
	printf("{\"index\":");
	jsonstring(ix.history);
	printf(",\"tablesize\":%" PRId64 ",\"tables\":%" PRId64 ",\"separator\":%d,"
	       "\"casemode\":",
	       p.tablesize, f.tables,
	       static_cast<unsigned char>(p.separator));
	jsonstring(mode);
	printf(",\"tagflag\":%" PRId64 ",\"tagspan\":%" PRId64 ",\"tagpos\":%d,"
	       "\"tagfield\":%" PRIu64 ",\"tagenable\":%" PRIu64 ",\"byteorder\":[",
	       p.tagflag, p.tagspan, p.tagpos, s.tagfield, s.tagenable);
	for (int i = 0; i < DBZ_NBYTEORDER; i++)
		printf("%s%d", i ? "," : "", p.byteorder[i]);
	printf("],\"nativeorder\":%s,\"legacy\":%s,\"maxvalue\":%" PRId64
	       ",\"historysize\":%" PRId64 ",\"historylines\":%" PRId64
	       ",\"tailsample\":{\"looked\":%d,\"missing\":%d},\"usage\":",
	       s.sameorder ? "true" : "false", p.legacy ? "true" : "false",
	       dbzmaxvalue(&p), ix.basesize, f.lines, f.tail.looked,
	       f.tail.missing);
	jsonarray(p.usage, DBZ_NPERIODS);
	printf(",\"untagged\":");
	jsonarray(p.untagged, DBZ_NPERIODS);
	// "inuse" counts the slots of the first table and of each further
	// table that has any; "inusetables" numbers those tables from 1.
	std::vector<int64_t> counts, numbers;
	for (const auto &[t, n] : f.inuse) {
		counts.push_back(n);
		numbers.push_back(t + 1);
	}
	printf(",\"inuse\":");
	jsonarray(counts.data(), counts.size());
	printf(",\"inusetables\":");
	jsonarray(numbers.data(), numbers.size());
	printf(",\"loadfactor\":%.6f,\"values\":%" PRId64 ",\"tagged\":%" PRId64
	       ",\"unreachable\":%" PRId64 ",\"probe\":{\"mean\":%.6f,"
	       "\"p99\":%" PRId64 ",\"max\":%" PRId64 ",\"histogram\":[",
	       f.load, f.values, f.tagged, f.unreachable,
	       f.measured > 0 ? f.lengthsum / static_cast<double>(f.measured) : 0.0,
	       f.p99, f.maxlength);
	const char *sep = "";
	for (const bucket &b : buckets(f)) {
		printf("%s{\"from\":%" PRId64 ",\"to\":%" PRId64 ",\"count\":%" PRId64
		       "}",
		       sep, b.lo, b.hi, b.count);
		sep = ",";
	}
	printf("]},\"verdict\":\"%s\",\"damage\":", verdict(f));
	jsonlist(reasonsof(f.verdict, true));
	printf(",\"reasons\":");
	jsonlist(reasonsof(f.verdict, false));
	printf(",\"state\":");
	jsonstring(common::statename(f.verdict.state));
	printf(",\"fix\":");
	jsonstring(f.verdict.fix.c_str());
	printf(",\"rebuild\":{\"tablesize\":%" PRId64 ",\"tagspan\":%" PRId64
	       ",\"tagflag\":%" PRId64 ",\"tagpos\":%d}}\n",
	       f.newsize, f.newspan, f.newflag, f.newpos);
}

// The brief report (-b): what the .dir, the files' sizes and times, a
// sample of slots and the history's last lines tell, without a pass over
// the table or the history.

// Slots read at each of kSamplePlaces places spread over a table.
constexpr int64_t kSampleSlots = 512;
constexpr int64_t kSamplePlaces = 8;

struct brief {
	struct stat hist, dir, pag;
	int64_t sampled = 0, inuse = 0;         // first table
	int64_t spillslots = 0;                 // slots of the .pag beyond it
	int64_t spillsampled = 0, spillinuse = 0;
	double load = 0;
	int64_t spilled = 0;                    // estimated from the sample
	common::tailsample tail{0, 0};
	common::indexverdict verdict;
};

bool briefmeasure(const inspected &ix, brief *b) {
	const dbzparams &p = ix.info.params;
	std::string dir = std::string(ix.history) + history::kDirSuffix;
	std::string pag = std::string(ix.history) + history::kPagSuffix;
	if (fstat(ix.basefd, &b->hist) != 0) {
		dbzcmd::syserr("%s", ix.history);
		return false;
	}
	if (stat(dir.c_str(), &b->dir) != 0) {
		dbzcmd::syserr("%s", dir.c_str());
		return false;
	}
	int fd = open(pag.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || fstat(fd, &b->pag) != 0) {
		dbzcmd::syserr("%s", pag.c_str());
		if (fd >= 0)
			close(fd);
		return false;
	}
	int64_t pagslots = dbzpagslots(b->pag.st_size);
	int64_t size = p.tablesize;
	b->spillslots = pagslots > size ? pagslots - size : 0;
	bool ok = dbzsampleslots(fd, 0, size, kSamplePlaces, kSampleSlots, &b->sampled,
	                         &b->inuse) == 0 &&
	          dbzsampleslots(fd, size, pagslots, kSamplePlaces, kSampleSlots,
	                         &b->spillsampled, &b->spillinuse) == 0;
	int e = errno;
	close(fd);
	if (!ok) {
		dbzcmd::syserrnum(e, "%s", pag.c_str());
		return false;
	}
	if (b->sampled > 0)
		b->load = static_cast<double>(b->inuse) / static_cast<double>(b->sampled);
	if (b->spillsampled > 0)
		b->spilled = static_cast<int64_t>(
		    static_cast<double>(b->spillinuse) /
		    static_cast<double>(b->spillsampled) * static_cast<double>(b->spillslots) +
		    0.5);
	if (!common::sampletail(ix.index, ix.basefd, tailbuf, &b->tail, dbz_covered(ix.index))) {
		dbzcmd::syserr("%s", ix.history);
		return false;
	}

	int64_t values = static_cast<int64_t>(b->load * static_cast<double>(size)) +
	                 b->spilled;
	common::indexfacts facts = basefacts(ix, b->tail);
	// The lines past what the index covers are looked up, all of them when
	// they are few: a crash's unindexed tail, or IDs recorded again.
	static char past[common::kPastBytes];
	common::pastlines pl;
	if (common::scanpast(ix.index, ix.basefd, facts.covered, ix.basesize, past, &pl)) {
		if (pl.whole) {
			facts.after = pl.looked;
			facts.aftermissing = pl.missing;
		} else {
			facts.unfoundafter = pl.missing;
		}
		facts.twice = pl.twice;
	}
	tablereasons(p, b->spilled, values, b->load, true, &facts.rebuild);
	b->verdict = common::judge(ix.history, facts);
	return true;
}

// A file's modification time as UTC in ISO 8601.
std::string isotime(const struct stat &st) {
	char buf[32];
	struct tm tm;
	time_t t = st.st_mtim.tv_sec;
	if (gmtime_r(&t, &tm) == nullptr ||
	    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
		return "?";
	return buf;
}

void printbrief(const inspected &ix, const brief &b, bool json) {
	const dbzparams &p = ix.info.params;
	const char *v = b.verdict.verdict;
	std::vector<std::string> all;
	for (const common::finding &r : b.verdict.reasons)
		all.push_back(r.why);
	if (!json) {
		printf("%s: %s; table %" PRId64 " slots, about %.3f full, about %" PRId64
		       " values beyond it; %" PRId64 " stores this period (%" PRId64
		       " untagged); largest value %" PRId64 "; history %" PRId64
		       " bytes %s, .dir %" PRId64 " bytes %s, .pag %" PRId64
		       " bytes %s; %d of the last %d IDs missing",
		       ix.history, v, p.tablesize, b.load, b.spilled, p.usage[0],
		       p.untagged[0], dbzmaxvalue(&p),
		       static_cast<int64_t>(b.hist.st_size), isotime(b.hist).c_str(),
		       static_cast<int64_t>(b.dir.st_size), isotime(b.dir).c_str(),
		       static_cast<int64_t>(b.pag.st_size), isotime(b.pag).c_str(),
		       b.tail.missing, b.tail.looked);
		for (const std::string &r : all)
			printf("; %s", r.c_str());
		if (!b.verdict.fix.empty())
			printf("; run \"%s\"", b.verdict.fix.c_str());
		printf("\n");
		return;
	}
	char mode[2] = {p.casemode, '\0'};
	dbzcmd::jsonanswered();
	printf("{\"index\":");
	jsonstring(ix.history);
	printf(",\"verdict\":\"%s\",\"state\":", v);
	jsonstring(common::statename(b.verdict.state));
	printf(",\"fix\":");
	jsonstring(b.verdict.fix.c_str());
	printf(",\"tablesize\":%" PRId64 ",\"separator\":%d,\"casemode\":",
	       p.tablesize, static_cast<unsigned char>(p.separator));
	jsonstring(mode);
	printf(",\"tagflag\":%" PRId64 ",\"tagspan\":%" PRId64 ",\"tagpos\":%d,"
	       "\"legacy\":%s,\"maxvalue\":%" PRId64 ",\"usage\":",
	       p.tagflag, p.tagspan, p.tagpos, p.legacy ? "true" : "false",
	       dbzmaxvalue(&p));
	jsonarray(p.usage, DBZ_NPERIODS);
	printf(",\"untagged\":");
	jsonarray(p.untagged, DBZ_NPERIODS);
	const struct {
		const char *name;
		const struct stat *st;
	} files[] = {{"history", &b.hist}, {"dir", &b.dir}, {"pag", &b.pag}};
	for (const auto &f : files)
		printf(",\"%s\":{\"bytes\":%" PRId64 ",\"mtime\":\"%s\"}", f.name,
		       static_cast<int64_t>(f.st->st_size), isotime(*f.st).c_str());
	printf(",\"sample\":{\"slots\":%" PRId64 ",\"inuse\":%" PRId64
	       ",\"load\":%.6f,\"beyond\":%" PRId64 "},\"tailsample\":{\"looked\":%d,"
	       "\"missing\":%d},\"reasons\":",
	       b.sampled + b.spillsampled, b.inuse + b.spillinuse, b.load, b.spilled,
	       b.tail.looked, b.tail.missing);
	jsonlist(all);
	printf("}\n");
}

// Ends a report: closes the index and flushes standard output. For
// monitoring, the status is 0 healthy, 1 wants attention, 3 a failure.
int finish(inspected *ix, bool ok, const common::indexverdict &v) {
	dbzcmd::inspectclose(ix);
	if (!dbzcmd::stdoutflushed() || !ok)
		return kExitFail;
	return v.status() == 0 ? kExitOK : kExitNo;
}

int runbrief(const char *history, bool json) {
	inspected ix;
	if (int status = dbzcmd::inspectunlocked(&ix, history, false))
		return status;
	brief b;
	bool ok = briefmeasure(ix, &b);
	if (ok)
		printbrief(ix, b, json);
	return finish(&ix, ok, b.verdict);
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
	const char *history = cl.history;

	// Read without the lock.
	if (brief)
		return runbrief(history, json);
	inspected ix;
	if (int status = dbzcmd::inspectunlocked(&ix, history, true))
		return status;
	figures f;
	bool ok = measure(ix, &f);
	if (ok && !common::sampletail(ix.index, ix.basefd, tailbuf, &f.tail, dbz_covered(ix.index))) {
		dbzcmd::syserr("%s", history);
		ok = false;
	}
	if (ok) {
		judge(ix, &f);
		if (json)
			printjson(ix, f);
		else
			printtext(ix, f);
	}
	return finish(&ix, ok, f.verdict);
}
