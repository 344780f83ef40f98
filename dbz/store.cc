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
	if (s.params.legacy)
		return v;
	if (v & s.tagall) {
		// The value reaches into the tag field; a rebuild narrows it.
		countstore(&s.params.untagged[0]);
		return v;
	}
	uint64_t w = v | static_cast<uint64_t>(s.probe.keytag) | s.tagenable;
	// All ones would become the stored form 0, an empty slot.
	return w == ~uint64_t{0} ? v : w;
}

// Whether a store of a key of len bytes and value may be made: 0, or the
// status that refuses it. Opens a deferred base file first.
int storable(indexstate &s, size_t len, int64_t value) {
	if (int status = needbase(s); status != 0)
		return status;
	if (s.pagreadonly)
		return DBZ_ERDONLY;
	if (len > kMaxStoreKey)
		return DBZ_EKEYLEN;
	uint64_t v = static_cast<uint64_t>(value);
	// Without tags the value -1 would be stored as 0, the empty slot, and
	// the key would be lost while the store reported success.
	if ((v & s.tagenable) != 0 || v == ~uint64_t{0})
		return DBZ_EVALUE;
	return 0;
}

// The record of the key of len bytes that a store is given, as the caller
// has it (raw set) or folded: the one the lookup that missed left, when it
// was made of these bytes, else one made afresh.
const keyrec &storekey(indexstate &s, const char *key, size_t len, bool raw) {
	const keyrec *k = s.lastkey;
	if (s.lastprobe != nullptr && k != nullptr &&
	    k->len == static_cast<int32_t>(len) && (!raw || k->fromraw) &&
	    (len == 0 || memcmp(raw ? k->raw : k->key(), key, len) == 0))
		return *k;
	makekey(s, s.scratch, key, len, len, raw);
	return s.scratch;
}

// Stores value under key record k, once storable() has allowed it: 0 or a
// negative status.
int store(indexstate &s, const keyrec &k, int64_t value) {
	// After a lookup that missed a key of this hash, its probe stands at
	// the empty slot where it ended.
	probestate &p = s.probe;
	if (s.lastprobe != nullptr && p.keysum == k.hash)
		p.visited = 0;  // re-examine the slot where the lookup stopped
	else
		initprobe(s, p, k);
	while (nextslot(s) != -1)
		;
	s.lastprobe = nullptr;
	s.lastkey = nullptr;
	countstore(&s.params.usage[0]);
	s.dirty = true;
	if (p.failed)
		return s.probeerror;
	bool incore = s.coretable != nullptr && p.slot < s.params.tablesize;
	// A slot that goes to the .pag at once may reach the disk before the
	// record it points to: the writer's hook makes the record durable
	// first, or refuses the store before it is counted or tagged.
	if ((!incore || s.writethru) && s.slothook != nullptr && s.slothook(s.slotarg) != 0) {
		p.failed = 1;
		return syserror();
	}
	countstore(&s.stored);
	if (p.slot >= s.params.tablesize)
		countstore(&s.spilled);

	uint64_t stored = tagged(s, static_cast<uint64_t>(value)) + 1;
	if (!s.sameorder)
		stored = nativetopag(stored, s.nativemap, s.params.byteorder);
	if (incore) {
		// The probe may have read the slot from the mapping: the page
		// comes into memory before it changes there.
		if (!pageready(s, p.slot)) {
			p.failed = 1;
			return syserror();
		}
		s.coretable[p.slot] = stored;
		if (!s.writethru) {
			markpage(s, p.slot / kCorePageSlots);
			return 0;
		}
	}
	s.pagcursor = -1;
	int64_t pos = slotoffset(p.slot);
	if (pos < 0) {
		p.failed = 1;
		return -EOVERFLOW;
	}
	if (fseeko(s.pagfile, pos, SEEK_SET) != 0 ||
	    fwrite(&stored, kSlotBytes, 1, s.pagfile) != 1 ||
	    fflush(s.pagfile) != 0) {
		int status = syserror();
		// The error indicator would make the next read that meets the end
		// of the file look like a read error.
		clearerr(s.pagfile);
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
	if (s.pagfile == nullptr || needbase(s) != 0 || value.dsize != 8 || key.dsize < 0)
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
