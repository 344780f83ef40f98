// SPDX-License-Identifier: MIT
// newindex.cc: creating and rebuilding empty indexes, and choosing their size
// and tag layout.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

// Expected entry counts above this are taken as this, so that the size
// arithmetic stays inside 64 bits; no such table could be held anyway.
constexpr int64_t kMaxExpected = int64_t{1} << 60;

// Opens name followed by suffix with mode; nullptr with errno set when the
// name cannot be made or the file cannot be opened.
FILE *openjoined(const char *name, const char *suffix, const char *mode) {
	char *path = joinpath(name, suffix);
	if (path == nullptr)
		return nullptr;
	FILE *f = fopen(path, mode);
	int e = errno;
	free(path);
	errno = e;
	return f;
}

}  // namespace

int writefiles(const char *name, const dbzparams *params, int64_t covered) {
	FILE *dir = openjoined(name, ".dir", "w");
	if (dir == nullptr)
		return syserror();
	int wrote = writeconf(dir, params, covered);
	int status = wrote < 0 ? syserror() : 0;
	if (fclose(dir) != 0 && status == 0)
		status = syserror();
	if (status != 0)
		return status;
	FILE *pag = openjoined(name, ".pag", "w");
	if (pag == nullptr || fclose(pag) != 0)
		return syserror();
	return 0;
}

int readparams(const char *name, dbzparams *params) {
	FILE *dir = openjoined(name, ".dir", "r");
	if (dir == nullptr)
		return syserror();
	int read = readconf(dir, nullptr, params);
	int status = read == 0 ? 0 : ferror(dir) ? syserror() : DBZ_ECORRUPT;
	fclose(dir);
	return status;
}

namespace {

bool casemodefor(int casechar, char *mode) {
	switch (casechar) {
	case 0:
	case '0':
	case 'B':
		*mode = '0';
		return true;
	case '=':
	case 'b':
		*mode = '=';
		return true;
	case 'C':
	case '?':
		*mode = 'C';
		return true;
	default:
		return false;
	}
}

bool composite(int64_t q) {
	static const int small[] = {37, 31, 29, 23, 19, 17, 13, 11, 7, 5, 3};
	for (int d : small)
		if (q % d == 0)
			return true;
	int64_t b = q;
	while (q / b < b)
		b /= 2;
	for (int64_t d = 39; d < 2 * b; d += 2)
		if (q % d == 0)
			return true;
	return false;
}

}  // namespace

// Moves a configuration on to the one a rebuild derives from it: a new
// usage period, a table sized for the busiest period on record, and a tag
// field narrowed by one bit when values of the period just ended reached
// into it.
void rebuildconf(dbzparams *params) {
	dbzparams &p = *params;
	int64_t busiest = 0;
	bool full = true;
	for (int64_t count : p.usage) {
		if (count > busiest)
			busiest = count;
		if (count == 0)
			full = false;
	}
	int64_t lastuntagged = p.untagged[0];
	for (int k = DBZ_NPERIODS - 1; k > 0; k--) {
		p.usage[k] = p.usage[k - 1];
		p.untagged[k] = p.untagged[k - 1];
	}
	p.usage[0] = 0;
	p.untagged[0] = 0;

	int64_t picked = ::dbzpicksize(busiest > 0 ? busiest : 0);
	if (full && busiest > 0)
		p.tablesize = picked;
	else if (picked > p.tablesize)
		p.tablesize = picked;

	if (lastuntagged != 0) {
		// Values reached into the tag field: give it up from below.
		uint64_t span = static_cast<uint64_t>(p.tagspan);
		p.tagspan = static_cast<int64_t>(span & (span << 1));
		if (p.tagspan == 0)
			p.tagflag = 0;
	}
}

// Sets the tag layout that dbzcreate() makes of tagmask: 0 keeps the one
// in params, 1 has no tags, otherwise the field is the mask's bits and the
// enable bit the one above them.
void setlayout(dbzparams *params, int64_t tagmask) {
	dbzparams &p = *params;
	if (tagmask == 1) {
		p.tagflag = 0;
		p.tagspan = 0;
		p.tagpos = 0;
	} else if (tagmask != 0) {
		uint64_t m = static_cast<uint64_t>(tagmask);
		p.tagpos = __builtin_ctzll(m);
		uint64_t span = m >> p.tagpos;
		p.tagspan = static_cast<int64_t>(span);
		p.tagflag = static_cast<int64_t>(~span & (span << 1));
	}
}

namespace {

// Whether the tag layout of p stores every value up to 16 * largest with a
// tag: the values below its tag field and enable bit.
bool roomfor(const dbzparams &p, int64_t largest) {
	if (p.tagpos < 0 || p.tagpos > 63)
		return false;
	uint64_t all = (static_cast<uint64_t>(p.tagspan) |
	                static_cast<uint64_t>(p.tagflag))
	               << p.tagpos;
	if (all == 0)
		return false;  // no tags: every candidate costs a base-file read
	uint64_t room = (all & -all) - 1;  // below the lowest tag bit
	return static_cast<uint64_t>(largest) <= room / 16;
}

// Writes the files of a new, empty index for name with params and opens it
// as the default index: 0, or -1 when it cannot be made or opened.
int createopen(const char *name, const dbzparams &params) {
	return writefiles(name, &params) < 0 ? -1 : dbzopen(name);
}

// dbzrebuild() and dbzrebuildfor(): entries and largest as dbzfitconf()
// takes them.
int rebuild(const char *name, const char *oldname, int64_t entries,
            int64_t largest) {
	dbzparams p;
	if (isopen(&state()) || readparams(oldname, &p) != 0)
		return -1;
	rebuildconf(&p);
	dbzfitconf(&p, entries, largest);
	return createopen(name, p);
}

}  // namespace

int makeparams(dbzparams *params, int64_t size, int separator, int casechar,
               int64_t tagmask) {
	if (size != 0 && size < 2)
		return -EINVAL;
	// A mask with the sign bit set leaves no bit above the field for the
	// tag-enable bit: its values would not decode to what was stored.
	if (tagmask < 0)
		return -EINVAL;
	dbzparams p;
	readconf(nullptr, nullptr, &p);
	if (size != 0)
		p.tablesize = size;
	p.separator = static_cast<char>(separator & 0xFF);
	if (!casemodefor(casechar, &p.casemode))
		return -EINVAL;
	setlayout(&p, tagmask);
	*params = p;
	return 0;
}

}  // namespace dbz

using dbz::indexstate;

extern "C" {

int dbzcreate(const char *name, int64_t size, int separator, int casechar,
              int64_t tagmask) {
	dbzparams p;
	if (dbz::isopen(&dbz::state()) ||
	    dbz::makeparams(&p, size, separator, casechar, tagmask) != 0)
		return -1;
	return dbz::createopen(name, p);
}

int dbzrebuild(const char *name, const char *oldname) {
	return dbz::rebuild(name, oldname, -1, -1);
}

int dbzrebuildfor(const char *name, const char *oldname, int64_t entries,
                  int64_t largest) {
	return dbz::rebuild(name, oldname, entries, largest);
}

int dbzcreatefrom(const char *name, const dbzparams *params) {
	return dbz::isopen(&dbz::state()) ? -1 : dbz::createopen(name, *params);
}

void dbzrebuildconf(dbzparams *params) {
	dbz::rebuildconf(params);
	params->legacy = 0;
}

int64_t dbzpicksize(int64_t expected) {
	if (expected <= 0)
		return dbz::kDefaultTableSize;
	if (expected > dbz::kMaxExpected)
		expected = dbz::kMaxExpected;
	int64_t q = ((expected / 2) * 3) | 1;
	while (dbz::composite(q))
		q += 2;
	return q;
}

int32_t dbzpicktagmask(int32_t largest) {
	uint32_t x = static_cast<uint32_t>(largest);
	for (int bit = 30; bit >= 24; bit--) {
		if (x & (uint32_t{1} << bit)) {
			if (bit == 30)
				return 1;
			// The field takes the bits above bit, up to bit 30.
			return static_cast<int32_t>((uint32_t{1} << 31) -
			                            (uint32_t{1} << (bit + 1)));
		}
	}
	return 0x7F000000;
}

int64_t dbzpicktagmask64(int64_t largest) {
	// Room for 16 times largest: the field begins 4 bits above largest's
	// highest bit, and never below bit 32.
	constexpr int kLowestPos = 32, kEnableBit = 62;
	if (largest < 0)
		return 1;
	int bits = largest == 0 ? 0 : 64 - __builtin_clzll(static_cast<uint64_t>(largest));
	int pos = bits + 4 > kLowestPos ? bits + 4 : kLowestPos;
	if (pos >= kEnableBit)
		return 1;
	return static_cast<int64_t>((uint64_t{1} << kEnableBit) - (uint64_t{1} << pos));
}

int64_t dbzmaxvalue(const dbzparams *params) {
	if (params->tagpos < 0 || params->tagpos > 63)
		return -1;
	uint64_t enable = static_cast<uint64_t>(params->tagflag) << params->tagpos;
	if (enable == 0)
		return INT64_MAX;
	uint64_t below = (enable & -enable) - 1;
	return below > INT64_MAX ? INT64_MAX : static_cast<int64_t>(below);
}

int dbzfitconf(dbzparams *params, int64_t entries, int64_t largest) {
	int changed = 0;
	if (entries > 0) {
		int64_t size = dbzpicksize(entries);
		if (size > params->tablesize) {
			params->tablesize = size;
			changed = 1;
		}
	}
	if (largest >= 0 && !dbz::roomfor(*params, largest)) {
		int64_t mask = dbzpicktagmask64(largest);
		dbzparams before = *params;
		dbz::setlayout(params, mask);
		changed |= before.tagflag != params->tagflag ||
		           before.tagspan != params->tagspan ||
		           before.tagpos != params->tagpos;
	}
	return changed;
}

char *joinpath(const char *name, const char *suffix) {
	size_t n = strlen(name), m = strlen(suffix);
	auto *path = static_cast<char *>(malloc(n + m + 1));
	if (path == nullptr)
		return nullptr;
	memcpy(path, name, n);
	memcpy(path + n, suffix, m + 1);
	return path;
}

}  // extern "C"
