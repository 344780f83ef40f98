// SPDX-License-Identifier: MIT
// store.cc: storing a key: the tagging rule and the slot write.
#include <cerrno>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

// Adds a store to a count, which stops at the largest value instead of
// overflowing: a .dir may hold any count.
void countstore(int64_t *count) {
	if (*count < INT64_MAX)
		++*count;
}

// The word to put into the slot (before the +1) for value v, counting the
// stores that cannot carry a tag.
uint64_t tagged(indexstate &s, uint64_t v) {
	if (s.conf.params.legacy)
		return v;
	if (v & s.conf.tagall) {
		// The value reaches into the tag field; a rebuild narrows it.
		countstore(&s.conf.params.untagged[0]);
		return v;
	}
	uint64_t w = v | static_cast<uint64_t>(s.search.probe.keytag) | s.conf.tagenable;
	// All ones would become the stored form 0, an empty slot.
	return w == ~uint64_t{0} ? v : w;
}

// Whether a store of a key of len bytes and value may be made: 0, or the
// status that refuses it. Opens a deferred base file first.
int storable(indexstate &s, size_t len, int64_t value) {
	if (int status = needbase(s); status != 0)
		return status;
	if (s.files.readonly)
		return DBZ_ERDONLY;
	if (len > kMaxStoreKey)
		return DBZ_EKEYLEN;
	uint64_t v = static_cast<uint64_t>(value);
	// Without tags the value -1 would be stored as 0, the empty slot, and
	// the key would be lost while the store reported success.
	if ((v & s.conf.tagenable) != 0 || v == ~uint64_t{0})
		return DBZ_EVALUE;
	return 0;
}

// The record of the key of len bytes that a store is given, as the caller
// has it (raw set) or folded: the one the lookup that missed left, when it
// was made of these bytes, else one made afresh.
const keyrec &storekey(indexstate &s, const char *key, size_t len, bool raw) {
	const keyrec *k = s.search.lastkey;
	if (s.search.last != nullptr && k != nullptr &&
	    k->len == static_cast<int32_t>(len) && (!raw || k->fromraw) &&
	    (len == 0 || memcmp(raw ? k->raw : k->key(), key, len) == 0))
		return *k;
	makekey(s, s.hints.scratch, key, len, len, raw);
	return s.hints.scratch;
}

// Stores value under key record k, once storable() has allowed it: 0 or a
// negative status.
int store(indexstate &s, const keyrec &k, int64_t value) {
	// After a lookup that missed a key of this hash, its probe stands at
	// the empty slot where it ended.
	probestate &p = s.search.probe;
	if (s.search.last != nullptr && p.keysum == k.hash)
		p.visited = 0;  // re-examine the slot where the lookup stopped
	else
		initprobe(s, p, k);
	while (nextslot(s) != -1)
		;
	s.search.last = nullptr;
	s.search.lastkey = nullptr;
	countstore(&s.conf.params.usage[0]);
	s.pending.dirty = true;
	if (p.failed)
		return s.search.error;
	bool incore = s.core.table != nullptr && p.slot < s.conf.params.tablesize;
	// A slot that goes to the .pag at once may reach the disk before the
	// record it points to: the writer's hook makes the record durable
	// first, or refuses the store before it is counted or tagged.
	if ((!incore || s.opts.writethru) && s.opts.slothook != nullptr && s.opts.slothook(s.opts.slotarg) != 0) {
		p.failed = 1;
		return syserror();
	}
	countstore(&s.stats.stored);
	if (p.slot >= s.conf.params.tablesize)
		countstore(&s.stats.spilled);

	uint64_t stored = tagged(s, static_cast<uint64_t>(value)) + 1;
	if (!s.conf.sameorder)
		stored = nativetopag(stored, s.conf.nativemap, s.conf.params.byteorder);
	if (incore) {
		// The probe may have read the slot from the mapping: the page
		// comes into memory before it changes there.
		if (!pageready(s, p.slot)) {
			p.failed = 1;
			return syserror();
		}
		s.core.table[p.slot] = stored;
		if (!s.opts.writethru) {
			markpage(s, p.slot / kCorePageSlots);
			return 0;
		}
	}
	s.search.pagcursor = -1;
	int64_t pos = slotoffset(p.slot);
	if (pos < 0) {
		p.failed = 1;
		return -EOVERFLOW;
	}
	if (fseeko(s.files.pag, pos, SEEK_SET) != 0 ||
	    fwrite(&stored, kSlotBytes, 1, s.files.pag) != 1 ||
	    fflush(s.files.pag) != 0) {
		int status = syserror();
		// The error indicator would make the next read that meets the end
		// of the file look like a read error.
		clearerr(s.files.pag);
		p.failed = 1;
		return status;
	}
	return 0;
}

}  // namespace

int put(indexstate &s, const char *key, size_t len, int64_t value, bool fold) {
	int status = storable(s, len, value);
	return status != 0 ? status : store(s, storekey(s, key, len, fold), value);
}

namespace {

// The one-index store of key, as given (dbzput()) or folded first (fold
// set, dbzstore()): -1 for every refusal and failure. A deferred base file
// is opened before the value is looked at.
int putitem(dbzitem key, dbzitem value, bool fold) {
	indexstate &s = state();
	if (s.files.pag == nullptr || needbase(s) != 0 || value.dsize != 8 || key.dsize < 0)
		return -1;
	int64_t v;
	memcpy(&v, value.ptr, sizeof v);
	return put(s, key.ptr, static_cast<size_t>(key.dsize), v, fold) == 0 ? 0 : -1;
}

}  // namespace

}  // namespace dbz

extern "C" {

int dbzput(dbzitem key, dbzitem value) { return dbz::putitem(key, value, false); }

int dbmput(dbzitem key, dbzitem value) { return dbzput(key, value); }

int dbzstore(dbzitem key, dbzitem value) {
	if (static_cast<uint32_t>(key.dsize) > dbz::kMaxStoreKey)
		return -1;
	return dbz::putitem(key, value, true);
}

}  // extern "C"
