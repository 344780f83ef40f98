// probe.cc: the probe sequence through the slot tables, and key lookup.
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

// Ends probe p on a .pag I/O error. The stream's error indicator is
// cleared so that the next probe reads afresh.
int probefailed(indexstate &s, probestate &p) {
	s.pagcursor = -1;
	p.failed = 1;
	clearerr(s.pagfile);
	return -1;
}

dbzitem noresult() { return dbzitem{nullptr, 0}; }

}  // namespace

int64_t hintedhash(const char *key, size_t len) {
	indexstate &s = state();
	if (len <= kMaxLookupKey) {
		for (int k = 0, i = s.hintfirst; k < kHints; k++, i = (i + 1) % kHints) {
			keyhint &h = s.hints[i];
			if (h.len == static_cast<int32_t>(len) && memcmp(h.key, key, len) == 0) {
				h.len = 0;
				s.hintfirst = (i + 1) % kHints;
				return h.hash;
			}
		}
	}
	return keyhash(key, len);
}

int64_t slotoffset(int64_t slot) {
	int64_t pos;
	if (slot < 0 || __builtin_mul_overflow(slot, int64_t{kSlotBytes}, &pos))
		return -1;
	return pos;
}

bool fetchslot(indexstate &s, int64_t slot, uint64_t *word) {
	uint64_t w;
	if (s.coretable != nullptr && slot < s.params.tablesize) {
		if (!coreslot(s, slot, &w))
			return false;
	} else {
		int64_t pos = slotoffset(slot);
		if (pos < 0)
			return false;
		if (s.pagcursor != pos) {
			if (fseeko(s.pagfile, pos, SEEK_SET) != 0)
				return false;
			s.pagcursor = pos;
		}
		if (fread(&w, kSlotBytes, 1, s.pagfile) != 1) {
			if (ferror(s.pagfile))
				return false;
			w = 0;  // at or past the end of the file: empty
		}
		s.pagcursor += kSlotBytes;
	}
	*word = s.sameorder ? w : pagtonative(w, s.params.byteorder, s.nativemap);
	return true;
}

void initprobe(probestate &p, int64_t hash) {
	indexstate &s = state();
	int64_t size = s.params.tablesize;
	int64_t quotient;
	p.keysum = hash;
	p.slot = splithash(s, hash, &quotient);
	p.keytag = static_cast<int64_t>(
	    (static_cast<uint64_t>(quotient) << s.params.tagpos) & s.tagfield);
	p.layer = 0;
	p.budget = s.params.legacy ? static_cast<int32_t>(size) : kProbeBudget;
	p.visited = 0;
	p.failed = 0;
}

void startprobe(int64_t hash) { initprobe(state().probe, hash); }

int probestep(probestate &p, uint64_t *raw) {
	indexstate &s = state();
	int64_t size = s.params.tablesize;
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
		    __builtin_add_overflow(next, base, &p.slot))
			return probefailed(s, p);
	}
	uint64_t w;
	if (!fetchslot(s, p.slot, &w))
		return probefailed(s, p);
	if (w == 0)
		return 0;
	*raw = w - 1;
	return 1;
}

int64_t candidate(uint64_t raw, int64_t keytag) {
	const indexstate &s = state();
	if ((raw & s.tagenable) == 0)
		return static_cast<int64_t>(raw);
	if ((raw & s.tagfield) == static_cast<uint64_t>(keytag))
		return static_cast<int64_t>(raw & ~s.tagall);
	return -1;
}

void prefetchcandidate(indexstate &s, const keyhint &h) {
	if (h.len == 0 || s.coretable == nullptr || !s.sameorder)
		return;
	int64_t quotient;
	int64_t slot = splithash(s, h.hash, &quotient);
	uint64_t keytag = (static_cast<uint64_t>(quotient) << s.params.tagpos) & s.tagfield;
	// The first candidate among the slots of the home slot's cache line;
	// the rest of a longer probe is left to the lookup.
	int64_t first = slot & ~(kCacheLine / kSlotBytes - 1);
	int64_t end = first + kCacheLine / kSlotBytes;
	if (end > s.params.tablesize)
		end = s.params.tablesize;
	const uint64_t *line;
	uint64_t copy[kCacheLine / kSlotBytes];
	if (pageloaded(s, slot / kCorePageSlots)) {
		line = s.coretable + first;
	} else if (size_t n = static_cast<size_t>(end - first) * kSlotBytes;
	           end <= s.pagmapslots &&
	           guardedcopy(reinterpret_cast<char *>(copy),
	                       reinterpret_cast<const char *>(s.pagmap + first), n,
	                       false) == static_cast<int64_t>(n)) {
		line = copy;
	} else {
		return;
	}
	for (; slot < end; slot++) {
		uint64_t w = line[slot - first];
		if (w == 0)
			return;
		int64_t v = candidate(w - 1, static_cast<int64_t>(keytag));
		if (v != -1) {
			prefetchbase(v);
			return;
		}
	}
}

int64_t nextslot() {
	probestate &p = state().probe;
	for (;;) {
		uint64_t raw;
		if (probestep(p, &raw) <= 0)
			return -1;
		int64_t v = candidate(raw, p.keytag);
		if (v != -1)
			return v;
		// A value of a key with another tag: pass over it unread.
	}
}

int confirm(int64_t v, const char *key, size_t n) {
	indexstate &s = state();
	char record[kMaxLookupKey + 1];
	if (!readbase(v, record, n))
		return -1;
	record[n] = '\0';
	// A key ending in NUL must be followed in the record by NUL or the
	// separator; any other key matches a record that begins with it.
	bool nulrule = key[n - 1] == '\0';
	size_t cmplen = nulrule ? n - 1 : n;
	// Only the bytes compared are folded: under the NUL rule the last one
	// is the record's terminator, which must neither be folded (an
	// upper-case separator) nor move the fold point (an '@' one), as the
	// key's NUL does neither.
	foldkey(record, record, cmplen);
	if (memcmp(record, key, cmplen) != 0)
		return 0;
	if (nulrule && record[n - 1] != '\0' && record[n - 1] != s.params.separator)
		return 0;
	return 1;
}

}  // namespace dbz

using dbz::indexstate;

extern "C" {

dbzitem dbzfind(dbzitem key) {
	indexstate &s = dbz::state();
	s.lastprobe = nullptr;
	// A negative count would make the hash run over gigabytes; an empty key
	// has no last byte for the terminator rule. Neither can match.
	if (key.dsize <= 0 || s.pagfile == nullptr)
		return dbz::noresult();
	size_t len = static_cast<size_t>(key.dsize);
	size_t n = len < dbz::kMaxLookupKey ? len : dbz::kMaxLookupKey;
	if (s.basefile == nullptr && !dbz::openbase())
		return dbz::noresult();

	dbz::startprobe(dbz::hintedhash(key.ptr, len));
	for (;;) {
		int64_t v = dbz::nextslot();
		s.foundvalue = v;
		if (v == -1) {
			s.lastprobe = &s.probe;
			s.lastkeylen = -1;
			if (len <= sizeof s.lastkey) {
				memcpy(s.lastkey, key.ptr, len);
				s.lastkeylen = static_cast<int32_t>(len);
			}
			return dbz::noresult();
		}
		// A candidate whose record cannot be read (an entry left dangling
		// by a history cut back, a read error) is passed over like one of
		// another key: the key's own entry may follow it in the probe.
		if (dbz::confirm(v, key.ptr, n) > 0)
			return dbzitem{reinterpret_cast<char *>(&s.foundvalue), 8};
	}
}

dbzitem dbmfind(dbzitem key) { return dbzfind(key); }

void dbzprefetch(dbzitem key) {
	indexstate &s = dbz::state();
	if (s.pagfile == nullptr || key.ptr == nullptr || key.dsize <= 0)
		return;
	size_t len = static_cast<size_t>(key.dsize);
	size_t n = len < dbz::kMaxLookupKey ? len : dbz::kMaxLookupKey;
	dbz::keyhint &h = s.hints[s.hintnext];
	s.hintnext = (s.hintnext + 1) % dbz::kHints;
	const char *k = dbz::foldkey(h.key, key.ptr, n);
	if (k != h.key)
		memcpy(h.key, k, n);
	h.len = static_cast<int32_t>(n);
	h.hash = dbz::keyhash(h.key, n);
	// The home slot: from memory, where the page is loaded (a page not
	// yet read is left for the lookup to read).
	int64_t quotient;
	int64_t home = dbz::splithash(s, h.hash, &quotient);
	if (s.coretable != nullptr) {
		if (dbz::pageloaded(s, home / dbz::kCorePageSlots))
			__builtin_prefetch(&s.coretable[home]);
		else if (home < s.pagmapslots)
			__builtin_prefetch(&s.pagmap[home]);
	}
	dbz::prefetchcandidate(s, s.hints[(s.hintnext + dbz::kHints - 1 - dbz::kSecondStage) %
	                                  dbz::kHints]);
}

dbzitem dbzlookup(dbzitem key) {
	if (key.dsize <= 0) {
		dbz::state().lastprobe = nullptr;
		return dbz::noresult();
	}
	size_t len = static_cast<size_t>(key.dsize);
	size_t n = len < dbz::kMaxLookupKey ? len : dbz::kMaxLookupKey;
	char folded[dbz::kMaxLookupKey + 1];
	const char *k = dbz::foldkey(folded, key.ptr, n);
	folded[n] = '\0';
	return dbzfind(dbzitem{const_cast<char *>(k), static_cast<int32_t>(n)});
}

}  // extern "C"
