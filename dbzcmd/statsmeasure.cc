// SPDX-License-Identifier: MIT
// statsmeasure.cc: what dbz stats measures of an index and its history: the
// slots in use by table, the values' probe lengths, the lines no probe
// finds, and for the brief report samples of the table and the history.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/indexfit.h"
#include "common/openindex.h"
#include "dbz/dbz.h"
#include "dbzcmd/ahead.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/progress.h"
#include "dbzcmd/stats.h"

namespace dbzcmd {

namespace {

// Values between two looks at the clock for the progress display.
constexpr int64_t kProgressValues = 4096;
// The history's end, read to look its last lines up.
char tailbuf[history::kTailBytes + 1];

// Slots read at each of kSamplePlaces places spread over a table.
constexpr int64_t kSampleSlots = 512;
constexpr int64_t kSamplePlaces = 8;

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

// Counts a line its probe does not reach: a repeated ID whose first line
// is found, one whose later line is found instead, or a line lost. False
// after printing a failed lookup.
bool countunplaced(const inspected &ix, const pendingline &l, int64_t covered, statfigures *f) {
	int64_t at = -1;
	int found = history::findid(ix.index, l.key, l.idlen, &at);
	if (found < 0 && found != DBZ_ECORRUPT) {
		dbzerr(found, "%s.pag", ix.history);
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
}

// Walks the probe of line l's ID to its end: a slot on it that holds the
// line's offset (and a tag the ID may carry) is that value's place, and its
// step on the probe the value's probe length. matched is scratch room. False
// after printing the cause.
bool placeline(const inspected &ix, const pendingline &l, int64_t covered,
               std::vector<int64_t> *matched, statfigures *f, int64_t *reached) {
	dbzprobewalk probe;
	dbzslot v;
	int64_t n = 0;
	int step;
	bool placed = false;
	// A table smaller than a probe's run in it is walked round more than
	// once: each slot counts once.
	matched->clear();
	dbzitem key = dbzidkey(l.key, l.idlen);
	dbz_probestart(ix.index, &probe, key.ptr, static_cast<size_t>(key.dsize));
	while ((step = dbz_probenext(ix.index, &probe, &v)) > 0) {
		n++;
		if (!v.candidate || v.value != l.offset ||
		    std::find(matched->begin(), matched->end(), v.slot) != matched->end())
			continue;
		matched->push_back(v.slot);
		placed = true;
		++*reached;
		if (covered >= 0 && l.offset >= covered)
			f->reachedpast++;
		f->lengths[static_cast<size_t>(n < kLengthCap ? n : kLengthCap)]++;
		f->lengthsum += static_cast<double>(n);
		f->measured++;
		if (n > f->maxlength)
			f->maxlength = n;
	}
	if (step < 0) {
		dbzerr(step, "%s.pag", ix.history);
		return false;
	}
	return placed || countunplaced(ix, l, covered, f);
}

// Places every line's ID, in the history's order: one sequential read of
// the history and the probes' own slots, announced a few lines ahead; no
// value's key is read at random. Sets f->lines and *reached, the values
// found so. False after printing the cause.
bool measurelines(const inspected &ix, statfigures *f, int64_t *reached) {
	history::histreader r;
	if (!history::histopen(&r, ix.history)) {
		syserr("%s", ix.history);
		return false;
	}
	progress pg;
	progressstart(&pg, false, ix.history, r.size, "bytes");
	char sep = ix.info.params.separator;
	aheadlines ahead;
	ahead.index = ix.index;
	history::histline line;
	const pendingline *due;
	bool ok = true;
	int got;
	*reached = 0;
	int64_t covered = dbz_covered(ix.index);
	std::vector<int64_t> matched;
	while (ok && (got = history::histnext(&r, &line)) == 1) {
		if (line.number % kProgressValues == 0)
			progressshow(&pg, line.offset, line.number, false);
		size_t idlen;
		if (!history::lineid(line.text, line.len, sep, &idlen) ||
		    !history::indexable(line.text, idlen))
			continue;
		if ((due = aheadput(&ahead, line, idlen)) != nullptr)
			ok = placeline(ix, *due, covered, &matched, f, reached);
	}
	while (ok && got == 0 && (due = aheadtake(&ahead)) != nullptr)
		ok = placeline(ix, *due, covered, &matched, f, reached);
	if (ok && got < 0) {
		syserr("%s", ix.history);
		ok = false;
	}
	if (ok) {
		f->lines = r.lines;
		progressshow(&pg, r.pos, r.lines, true);
	}
	history::histclose(&r);
	return ok;
}

}  // namespace

bool measurefull(const inspected &ix, statfigures *f) {
	int64_t size = ix.info.params.tablesize;
	dbzslotwalk walk;
	if (int s = dbz_walkstart(ix.index, &walk); s != 0) {
		dbzerr(s, "%s.pag", ix.history);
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
	const int64_t covered = dbz_covered(ix.index);
	dbzslot v;
	int r;
	progress pg;
	std::string pag = std::string(ix.history) + history::kPagSuffix;
	progressstart(&pg, false, pag.c_str(), walk.end, "slots");
	while ((r = dbz_walknext(ix.index, &walk, &v)) > 0) {
		if (f->values % kProgressValues == 0)
			progressshow(&pg, v.slot, -1, false);
		bool oneback = recent != nullptr && recent->record(v.slot);
		bool past = covered >= 0 && v.value >= covered && v.value < ix.basesize;
		f->pastvalues += past;
		if (v.slot >= size && v.slot % size != 0 && previous != v.slot - 1 &&
		    !oneback) {
			f->stranded++;
			f->strandedpast += past;
		}
		previous = v.slot;
		f->inuse[v.slot / size]++;
		f->values++;
		if (v.value >= ix.basesize)
			f->beyond++;
		if (v.tagged)
			f->tagged++;
	}
	if (r < 0) {
		dbzerr(r, "%s.pag", ix.history);
		return false;
	}
	progressshow(&pg, walk.end, -1, true);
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
	if (!common::sampletail(ix.index, ix.basefd, tailbuf, &f->tail, dbz_covered(ix.index))) {
		syserr("%s", ix.history);
		return false;
	}
	return true;
}

bool measurebrief(const inspected &ix, statbrief *b) {
	const dbzparams &p = ix.info.params;
	std::string dir = std::string(ix.history) + history::kDirSuffix;
	std::string pag = std::string(ix.history) + history::kPagSuffix;
	if (fstat(ix.basefd, &b->hist) != 0) {
		syserr("%s", ix.history);
		return false;
	}
	if (stat(dir.c_str(), &b->dir) != 0) {
		syserr("%s", dir.c_str());
		return false;
	}
	int fd = open(pag.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || fstat(fd, &b->pag) != 0) {
		syserr("%s", pag.c_str());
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
		syserrnum(e, "%s", pag.c_str());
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
		syserr("%s", ix.history);
		return false;
	}

	// The lines past what the index covers are looked up, all of them when
	// they are few: a crash's unindexed tail, or IDs recorded again.
	static char past[common::kPastBytes];
	b->pastread = common::scanpast(ix.index, ix.basefd, dbz_covered(ix.index), ix.basesize,
	                               past, &b->past);
	return true;
}

}  // namespace dbzcmd
