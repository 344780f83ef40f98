// SPDX-License-Identifier: MIT
// probe.cc: key records, the probe sequence through the slot tables, and
// key lookup.
#include <cerrno>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

// Ends probe p on a .pag I/O error, keeping its status for the lookup or
// store. The stream's error indicator is cleared so that the next probe
// reads afresh.
int probefailed(indexstate &s, probestate &p) {
	s.search.error = syserror();
	s.search.pagcursor = -1;
	p.failed = 1;
	clearerr(s.files.pag);
	return -1;
}

}  // namespace

void makekey(indexstate &s, keyrec &k, const char *key, size_t len, size_t n,
             bool fold) {
	k.len = static_cast<int32_t>(n);
	k.fromraw = fold;
	k.announced = false;
	if (n > 0)
		memcpy(k.raw, key, n);
	k.folded = fold && foldkey(s, k.fold, k.raw, n) == k.fold;
	if (k.folded)
		k.fold[n] = '\0';
	k.hash = fold ? keyhash(k.key(), n) : keyhash(key, len);
	int64_t quotient;
	k.home = splithash(s, k.hash, &quotient);
	k.tag = static_cast<int64_t>(
	    (static_cast<uint64_t>(quotient) << s.conf.params.tagpos) & s.conf.tagfield);
}

const keyrec *takeannounced(indexstate &s, const char *key, size_t n, bool raw) {
	for (int k = 0, i = s.hints.first; k < kHints; k++, i = (i + 1) % kHints) {
		keyrec &h = s.hints.ring[i];
		if (h.announced && h.len == static_cast<int32_t>(n) &&
		    memcmp(raw ? h.raw : h.key(), key, n) == 0) {
			h.announced = false;
			s.hints.first = (i + 1) % kHints;
			return &h;
		}
	}
	return nullptr;
}

const keyrec &lookupkey(indexstate &s, const char *key, size_t n, bool raw) {
	if (const keyrec *h = takeannounced(s, key, n, raw))
		return *h;
	makekey(s, s.hints.scratch, key, n, n, raw);
	return s.hints.scratch;
}

int64_t slotoffset(int64_t slot) {
	int64_t pos;
	if (slot < 0 || __builtin_mul_overflow(slot, int64_t{kSlotBytes}, &pos))
		return -1;
	return pos;
}

bool fetchslot(indexstate &s, int64_t slot, uint64_t *word) {
	uint64_t w;
	if (s.core.table != nullptr && slot < s.conf.params.tablesize) {
		if (!coreslot(s, slot, &w))
			return false;
	} else {
		int64_t pos = slotoffset(slot);
		if (pos < 0) {
			errno = EOVERFLOW;
			return false;
		}
		if (s.search.pagcursor != pos) {
			if (fseeko(s.files.pag, pos, SEEK_SET) != 0)
				return false;
			s.search.pagcursor = pos;
		}
		if (fread(&w, kSlotBytes, 1, s.files.pag) != 1) {
			if (ferror(s.files.pag))
				return false;
			w = 0;  // at or past the end of the file: empty
		}
		s.search.pagcursor += kSlotBytes;
	}
	*word = s.conf.sameorder ? w : pagtonative(w, s.conf.params.byteorder, s.conf.nativemap);
	return true;
}

void initprobe(const indexstate &s, probestate &p, const keyrec &k) {
	p.keysum = k.hash;
	p.slot = k.home;
	p.keytag = k.tag;
	p.layer = 0;
	p.budget = s.conf.params.legacy ? static_cast<int32_t>(s.conf.params.tablesize)
	                           : kProbeBudget;
	p.visited = 0;
	p.failed = 0;
}

int probestep(indexstate &s, probestate &p, uint64_t *raw) {
	int64_t size = s.conf.params.tablesize;
	if (p.failed)
		return -1;
	if (!p.visited) {
		p.visited = 1;
	} else {
		// The slot is layer * size + position, position below size: the
		// next position wraps by a compare, not a division.
		int64_t next = p.slot - int64_t{p.layer} * size + 1;
		if (next >= size)
			next = 0;
		int32_t b = p.budget;
		p.budget = b - 1;
		if (b <= 1) {
			p.layer++;
			p.budget = kProbeBudget;
		}
		int64_t base;
		if (__builtin_mul_overflow(int64_t{p.layer}, size, &base) ||
		    __builtin_add_overflow(next, base, &p.slot)) {
			errno = EOVERFLOW;
			return probefailed(s, p);
		}
	}
	uint64_t w;
	if (!fetchslot(s, p.slot, &w))
		return probefailed(s, p);
	if (w == 0)
		return 0;
	*raw = w - 1;
	return 1;
}

int64_t candidate(const indexstate &s, uint64_t raw, int64_t keytag) {
	if ((raw & s.conf.tagenable) == 0)
		return static_cast<int64_t>(raw);
	if ((raw & s.conf.tagfield) == static_cast<uint64_t>(keytag))
		return static_cast<int64_t>(raw & ~s.conf.tagall);
	return -1;
}

void prefetchcandidate(indexstate &s, const keyrec &k) {
	if (!k.announced || s.core.table == nullptr || !s.conf.sameorder)
		return;
	int64_t slot = k.home;
	// The first candidate among the slots of the home slot's cache line;
	// the rest of a longer probe is left to the lookup.
	int64_t first = slot & ~(kCacheLine / kSlotBytes - 1);
	int64_t end = first + kCacheLine / kSlotBytes;
	if (end > s.conf.params.tablesize)
		end = s.conf.params.tablesize;
	const uint64_t *line;
	uint64_t copy[kCacheLine / kSlotBytes];
	if (pageloaded(s, slot / kCorePageSlots)) {
		line = s.core.table + first;
	} else if (size_t n = static_cast<size_t>(end - first) * kSlotBytes;
	           end <= s.core.pagmapslots &&
	           guardedcopy(reinterpret_cast<char *>(copy),
	                       reinterpret_cast<const char *>(s.core.pagmap + first), n,
	                       false) == static_cast<int64_t>(n)) {
		line = copy;
	} else {
		return;
	}
	for (; slot < end; slot++) {
		uint64_t w = line[slot - first];
		if (w == 0)
			return;
		int64_t v = candidate(s, w - 1, k.tag);
		if (v != -1) {
			prefetchbase(s, v);
			return;
		}
	}
}

int64_t nextslot(indexstate &s) {
	probestate &p = s.search.probe;
	for (;;) {
		uint64_t raw;
		if (probestep(s, p, &raw) <= 0)
			return -1;
		int64_t v = candidate(s, raw, p.keytag);
		if (v != -1)
			return v;
		// A value of a key with another tag: pass over it unread.
	}
}

namespace {

// Whether the record's first k.len bytes at rec match key record k: 1 or
// 0. rec is left as it is.
int matches(indexstate &s, const char *rec, const keyrec &k) {
	size_t n = static_cast<size_t>(k.len);
	// A key ending in NUL must be followed in the record by NUL or the
	// separator; any other key matches a record that begins with it.
	const char *key = k.key();
	bool nulrule = key[n - 1] == '\0';
	size_t cmplen = nulrule ? n - 1 : n;
	// A record that holds the caller's own bytes folds to the key: it
	// needs no folding of its own. Otherwise only the bytes compared are
	// folded: under the NUL rule the last one is the record's terminator,
	// which must neither be folded (an upper-case separator) nor move the
	// fold point (an '@' one), as the key's NUL does neither.
	if (!k.fromraw || memcmp(rec, k.raw, cmplen) != 0) {
		char folded[kMaxLookupKey + 1];
		if (memcmp(foldkey(s, folded, rec, cmplen), key, cmplen) != 0)
			return 0;
	}
	if (nulrule && rec[n - 1] != '\0' && rec[n - 1] != s.conf.params.separator)
		return 0;
	return 1;
}

// Confirms candidate v for key record k as confirm() does, reading the
// base file's line at v into line (size bytes, as readbaseline() reads it)
// on the way: a hit then needs no second read for the line. A line shorter
// than the key, or one with a zero byte where the key is compared, is
// confirmed by confirm() itself, and the line read again by the caller.
int confirmline(indexstate &s, int64_t v, const keyrec &k, char *line, size_t size,
                bool *lineread) {
	size_t n = static_cast<size_t>(k.len);
	*lineread = false;
	int64_t got = readbaseline(s, v, line, size);
	if (got < static_cast<int64_t>(n) || memchr(line, '\0', n) != nullptr)
		return confirm(s, v, k);
	*lineread = true;
	return matches(s, line, k);
}

}  // namespace

int confirm(indexstate &s, int64_t v, const keyrec &k) {
	size_t n = static_cast<size_t>(k.len);
	char record[kMaxLookupKey + 1];
	int got = readbase(s, v, record, n);
	if (got <= 0)
		return got < 0 ? syserror() : DBZ_ECORRUPT;
	record[n] = '\0';
	return matches(s, record, k);
}

namespace {

// Walks the probe of key record k, confirming each candidate v with
// check(v) (1 a match, 0 none, a negative status when unreadable), for
// find() and findline().
template <typename Check>
inline int probefor(indexstate &s, const keyrec &k, Check check) {
	initprobe(s, s.search.probe, k);
	int status = DBZ_NOTFOUND;
	for (;;) {
		int64_t v = nextslot(s);
		s.search.found = v;
		if (v == -1) {
			s.search.last = &s.search.probe;
			s.search.lastkey = &k;
			return s.search.probe.failed ? s.search.error : status;
		}
		// A candidate whose record cannot be read (an entry left dangling
		// by a history cut back, a read error) is passed over like one of
		// another key: the key's own entry may follow it in the probe. The
		// miss then says why it may be no miss.
		int c = check(v);
		if (c > 0)
			return 0;
		if (c < 0 && status == DBZ_NOTFOUND)
			status = c;
	}
}

}  // namespace

int find(indexstate &s, const keyrec &k) {
	return probefor(s, k, [&](int64_t v) { return confirm(s, v, k); });
}

int findline(indexstate &s, const keyrec &k, char *line, size_t size, bool *lineread) {
	return probefor(s, k,
	                [&](int64_t v) { return confirmline(s, v, k, line, size, lineread); });
}

void announce(indexstate &s, const char *key, size_t len) {
	size_t n = cutkey(len);
	keyrec &h = s.hints.ring[s.hints.next];
	s.hints.next = (s.hints.next + 1) % kHints;
	makekey(s, h, key, n, n, true);
	h.announced = true;
	// The home slot: from memory, where the page is loaded (a page not
	// yet read is left for the lookup to read). A probe that starts in the
	// second half of its cache line mostly runs into the next one: that
	// line is fetched too.
	if (s.core.table != nullptr) {
		if (pageloaded(s, h.home / kCorePageSlots)) {
			__builtin_prefetch(&s.core.table[h.home]);
			constexpr int64_t line = kCacheLine / kSlotBytes;
			if (h.home % line >= line / 2 && h.home + line < s.conf.params.tablesize &&
			    pageloaded(s, (h.home + line) / kCorePageSlots))
				__builtin_prefetch(&s.core.table[h.home + line]);
		} else if (h.home < s.core.pagmapslots)
			__builtin_prefetch(&s.core.pagmap[h.home]);
	}
	prefetchcandidate(s, s.hints.ring[(s.hints.next + kHints - 1 - kSecondStage) % kHints]);
}

int lookup(indexstate &s, const char *key, size_t len, bool fold, char *line, size_t size,
           bool *lineread) {
	s.search.last = nullptr;
	s.search.lastkey = nullptr;
	if (int status = needbase(s); status != 0)
		return status;
	// A folded key is cut to what a lookup compares and hashes; one given
	// folded already and longer than that is hashed whole, so it has no
	// record of its bytes to be found again.
	const keyrec *k = &s.hints.scratch;
	if (fold || len <= kMaxLookupKey)
		k = &lookupkey(s, key, cutkey(len), fold);
	else
		makekey(s, s.hints.scratch, key, len, kMaxLookupKey, false);
	return line == nullptr ? find(s, *k) : findline(s, *k, line, size, lineread);
}

namespace {

// A one-index lookup, of key as dbzlookup() (fold set) or dbzfind() take
// it: the address of the value found, or no result. A refused lookup also
// forgets the probe left for a store.
dbzitem lookupitem(dbzitem key, bool fold) {
	indexstate &s = state();
	s.search.last = nullptr;
	if (key.dsize <= 0 || s.files.pag == nullptr ||
	    lookup(s, key.ptr, static_cast<size_t>(key.dsize), fold) != 0)
		return dbzitem{nullptr, 0};
	return dbzitem{reinterpret_cast<char *>(&s.search.found), 8};
}

}  // namespace

}  // namespace dbz

extern "C" {

dbzitem dbzfind(dbzitem key) { return dbz::lookupitem(key, false); }

dbzitem dbmfind(dbzitem key) { return dbzfind(key); }

dbzitem dbzlookup(dbzitem key) { return dbz::lookupitem(key, true); }

void dbzprefetch(dbzitem key) {
	dbz_prefetch(&dbz::state(), key.ptr, key.dsize > 0 ? static_cast<size_t>(key.dsize) : 0);
}

}  // extern "C"
