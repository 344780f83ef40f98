// SPDX-License-Identifier: MIT
// inspect.cc: read-only views of the open index for the tools that report
// on it and verify it: its description, a walk over its slots, a walk along
// one key's probe, the confirmation of a candidate and the place of a slot
// on a key's probe. Every walk keeps its own state; the shared probe, the
// probe left for the next store and the found value are never touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

static_assert(sizeof(probestate) <= sizeof(dbzprobewalk),
              "dbzprobewalk must hold a probe state");
static_assert(sizeof(dbzprobewalk) % alignof(probestate) == 0);

// The length of a one-index call's key; 0 for a negative one, which no
// call takes.
size_t keylen(dbzitem key) { return key.dsize > 0 ? static_cast<size_t>(key.dsize) : 0; }

// The record of key (len bytes, above 0) as a lookup takes it, in k: the
// ring of announcements is left alone.
void ownkey(indexstate &s, keyrec &k, const void *key, size_t len) {
	size_t n = cutkey(len);
	makekey(s, k, static_cast<const char *>(key), n, n, true);
}

// The probe of key (len bytes) as a lookup sets it up, in *p: from the
// key's announcement, which it takes as a lookup would (a pass that
// announces each key before its walk hashes it once), else from a key
// record of its own. False when no index is open or the key is empty.
bool keyprobe(indexstate &s, const void *key, size_t len, probestate *p) {
	if (s.files.pag == nullptr || key == nullptr || len == 0)
		return false;
	if (const keyrec *h = takeannounced(s, static_cast<const char *>(key), cutkey(len), true)) {
		initprobe(s, *p, *h);
		return true;
	}
	keyrec k;
	ownkey(s, k, key, len);
	initprobe(s, *p, k);
	return true;
}

// Fills *out from a slot's stored form (native order, not 0).
void decode(const indexstate &s, int64_t slot, uint64_t stored, dbzslot *out) {
	uint64_t raw = stored - 1;
	out->slot = slot;
	out->tagged = (raw & s.conf.tagenable) != 0;
	out->value = static_cast<int64_t>(out->tagged ? raw & ~s.conf.tagall : raw);
	out->tag = out->tagged ? raw & s.conf.tagfield : 0;
	out->candidate = 0;
}

// The first slot at or after `from` that is not in a hole of the .pag, or
// `end` when only a hole follows. The descriptor's offset is put back, so
// the .pag stream stays in step with its file.
int64_t skiphole(int fd, int64_t from, int64_t end) {
	off_t cur = lseek(fd, 0, SEEK_CUR);
	if (cur < 0)
		return from;
	off_t data = lseek(fd, static_cast<off_t>(from) * kSlotBytes, SEEK_DATA);
	int e = errno;
	lseek(fd, cur, SEEK_SET);
	if (data >= 0)
		return data / kSlotBytes > from ? data / kSlotBytes : from;
	return e == ENXIO ? end : from;
}

// Whether the in-core table holds the page of slot: one read from the .pag
// or with stores in it since. Other slots are read from the file, which
// holds them as they are, without loading their pages.
bool incore(const indexstate &s, int64_t slot) {
	if (s.core.table == nullptr || slot >= s.conf.params.tablesize)
		return false;
	int64_t page = slot / kCorePageSlots;
	return ((s.core.loaded[page / 64] >> (page % 64)) & 1) != 0;
}

// Fills walk->buf with the slots from walk->next on, up to the end of an
// in-core page or of a run of pages read from the file. False on a read
// error.
bool refill(const indexstate &s, dbzslotwalk *w) {
	int64_t want = w->end - w->next;
	if (want > DBZ_WALKSLOTS)
		want = DBZ_WALKSLOTS;
	if (s.core.table != nullptr && w->next < s.conf.params.tablesize) {
		// Within the first table, one page at a time from memory, or the
		// pages not in memory from the file.
		int64_t pageend = (w->next / kCorePageSlots + 1) * kCorePageSlots;
		bool inmemory = incore(s, w->next);
		int64_t stop = w->next;
		while (stop < w->end && stop < w->next + want &&
		       stop < s.conf.params.tablesize && incore(s, stop) == inmemory)
			stop = stop < pageend ? pageend : stop + kCorePageSlots;
		if (stop > w->next + want)
			stop = w->next + want;
		if (stop > s.conf.params.tablesize)
			stop = s.conf.params.tablesize;
		want = stop - w->next;
	}
	if (incore(s, w->next)) {
		memcpy(w->buf, s.core.table + w->next,
		       static_cast<size_t>(want) * kSlotBytes);
	} else {
		int fd = fileno(s.files.pag);
		// A hole is passed over as far as it goes, but not past slots
		// that the in-core table holds: they may be stored in memory only.
		int64_t limit = w->end;
		if (s.core.table != nullptr && w->next < s.conf.params.tablesize)
			limit = w->next + want;
		int64_t at = skiphole(fd, w->next, limit);
		if (at >= limit) {
			w->next = w->from = w->to = limit;
			return true;
		}
		if (at > w->next) {
			w->next = at;
			want = w->end - at < want ? w->end - at : want;
		}
		auto *bytes = reinterpret_cast<char *>(w->buf);
		size_t need = static_cast<size_t>(want) * kSlotBytes;
		int64_t got = preadat(fd, w->next * kSlotBytes, bytes, need, false);
		if (got < 0)
			return false;
		// The file shrank since the walk began: what is gone is empty.
		memset(bytes + got, 0, need - static_cast<size_t>(got));
	}
	w->from = w->next;
	w->to = w->next + want;
	return true;
}

int getinfo(indexstate &s, dbzinfo *info) {
	if (s.files.pag == nullptr)
		return -1;
	info->params = s.conf.params;
	info->tagfield = s.conf.tagfield;
	info->tagenable = s.conf.tagenable;
	info->sameorder = s.conf.sameorder;
	info->incore = s.core.table != nullptr;
	info->readonly = s.files.readonly;
	info->stored = s.stats.stored;
	info->spilled = s.stats.spilled;
	return 0;
}

int walkstart(indexstate &s, dbzslotwalk *walk) {
	if (s.files.pag == nullptr)
		return -1;
	struct stat st;
	if (fstat(fileno(s.files.pag), &st) != 0)
		return -1;
	int64_t end = st.st_size / kSlotBytes;
	if (s.core.table != nullptr && end < s.conf.params.tablesize)
		end = s.conf.params.tablesize;
	walk->end = end;
	walk->next = walk->from = walk->to = 0;
	return 0;
}

int walknext(indexstate &s, dbzslotwalk *walk, dbzslot *slot) {
	if (s.files.pag == nullptr)
		return -1;
	for (;;) {
		if (walk->next >= walk->end)
			return 0;
		if (walk->next < walk->from || walk->next >= walk->to) {
			if (!refill(s, walk))
				return -1;
			continue;
		}
		int64_t at = walk->next++;
		uint64_t w = walk->buf[at - walk->from];
		if (w == 0)
			continue;
		if (!s.conf.sameorder)
			w = pagtonative(w, s.conf.params.byteorder, s.conf.nativemap);
		decode(s, at, w, slot);
		return 1;
	}
}

int probestart(indexstate &s, dbzprobewalk *walk, const void *key, size_t len) {
	probestate p;
	if (!keyprobe(s, key, len, &p))
		return -1;
	memcpy(walk->opaque, &p, sizeof p);
	return 0;
}

int probenext(indexstate &s, dbzprobewalk *walk, dbzslot *slot) {
	if (s.files.pag == nullptr)
		return -1;
	probestate p;
	memcpy(&p, walk->opaque, sizeof p);
	uint64_t raw;
	int r = probestep(s, p, &raw);
	memcpy(walk->opaque, &p, sizeof p);
	if (r <= 0)
		return r;
	decode(s, p.slot, raw + 1, slot);
	slot->candidate = candidate(s, raw, p.keytag) != -1;
	return 1;
}

// Confirms value for key as a lookup does: 1 a match, 0 none, or a
// negative status: -EINVAL when the index is not open, DBZ_EKEYLEN for an
// empty key, else as needbase() and confirm().
int confirmkey(indexstate &s, const void *key, size_t len, int64_t value) {
	if (s.files.pag == nullptr)
		return -EINVAL;
	if (key == nullptr || len == 0)
		return DBZ_EKEYLEN;
	if (int status = needbase(s); status != 0)
		return status;
	keyrec k;
	ownkey(s, k, key, len);
	return confirm(s, value, k);
}

int64_t probeplace(indexstate &s, const void *key, size_t len, int64_t slot) {
	probestate p;
	if (!keyprobe(s, key, len, &p))
		return -1;
	if (slot < 0)
		return 0;
	// The probe examines position (home + k) mod size at its step k (0 for
	// the home slot): the first table takes the steps below `first`, every
	// later table the next kProbeBudget. So slot, at position pos of table
	// layer, is examined at the first step k with (home + k) mod size ==
	// pos that falls in that table's range of steps, if there is one.
	const dbzparams &c = s.conf.params;
	int64_t size = c.tablesize;
	int64_t first = c.legacy ? p.budget : kProbeBudget;
	if (first < 1)
		first = 1;  // a budget of 1 or less moves on after one slot
	int64_t layer = slot / size;
	int64_t pos = slot % size;
	int64_t lo = 0, hi = first;
	if (layer > 0) {
		// A probe of that many steps is never walked; the bound keeps
		// the arithmetic below from overflowing.
		if (__builtin_mul_overflow(layer - 1, int64_t{kProbeBudget}, &lo) ||
		    __builtin_add_overflow(lo, first, &lo) || lo > INT64_MAX / 4 ||
		    size > INT64_MAX / 4)
			return 0;
		hi = lo + kProbeBudget;
	}
	// Steps from the home slot to pos, without overflow near INT64_MAX.
	int64_t d = pos - p.slot;
	if (d < 0)
		d += size;
	int64_t k = d;
	if (k < lo)
		k = d + (lo - d + size - 1) / size * size;
	return k < hi ? k + 1 : 0;
}

uint64_t keytag(indexstate &s, const void *key, size_t len) {
	probestate p;
	if (!keyprobe(s, key, len, &p))
		return 0;
	return static_cast<uint64_t>(p.keytag);
}

}  // namespace

}  // namespace dbz

using dbz::indexstate;

extern "C" {

dbzitem dbzidkey(const char *id, size_t len) {
	size_t n = len < dbz::kMaxLookupKey ? len + 1 : dbz::kMaxLookupKey;
	return dbzitem{const_cast<char *>(id), static_cast<int32_t>(n)};
}

// The one-index forms: a key's dsize of 0 or less is an empty key.

int dbzgetinfo(dbzinfo *info) { return dbz::getinfo(dbz::state(), info); }

int dbzwalkstart(dbzslotwalk *walk) { return dbz::walkstart(dbz::state(), walk); }

int dbzwalknext(dbzslotwalk *walk, dbzslot *slot) {
	return dbz::walknext(dbz::state(), walk, slot);
}

int dbzprobestart(dbzprobewalk *walk, dbzitem key) {
	return dbz::probestart(dbz::state(), walk, key.ptr, dbz::keylen(key));
}

int dbzprobenext(dbzprobewalk *walk, dbzslot *slot) {
	return dbz::probenext(dbz::state(), walk, slot);
}

int dbzconfirm(dbzitem key, int64_t value) {
	int c = dbz::confirmkey(dbz::state(), key.ptr, dbz::keylen(key), value);
	return c < 0 ? -1 : c;
}

int64_t dbzprobeplace(dbzitem key, int64_t slot) {
	return dbz::probeplace(dbz::state(), key.ptr, dbz::keylen(key), slot);
}

uint64_t dbzkeytag(dbzitem key) { return dbz::keytag(dbz::state(), key.ptr, dbz::keylen(key)); }

// The handle forms.

int dbz_info(dbz_index *ix, dbzinfo *info) {
	if (!dbz::livehandle(ix) || info == nullptr)
		return -EINVAL;
	return dbz::getinfo(*ix, info) == 0 ? 0 : -EBADF;
}

int dbz_walkstart(dbz_index *ix, dbzslotwalk *walk) {
	if (!dbz::livehandle(ix) || walk == nullptr)
		return -EINVAL;
	return dbz::walkstart(*ix, walk) == 0 ? 0 : dbz::syserror();
}

int dbz_walknext(dbz_index *ix, dbzslotwalk *walk, dbzslot *slot) {
	if (!dbz::livehandle(ix) || walk == nullptr || slot == nullptr)
		return -EINVAL;
	int r = dbz::walknext(*ix, walk, slot);
	return r >= 0 ? r : dbz::syserror();
}

int dbz_probestart(dbz_index *ix, dbzprobewalk *walk, const void *key, size_t len) {
	if (!dbz::livehandle(ix) || walk == nullptr)
		return -EINVAL;
	return dbz::probestart(*ix, walk, key, len) == 0 ? 0 : DBZ_EKEYLEN;
}

int dbz_probenext(dbz_index *ix, dbzprobewalk *walk, dbzslot *slot) {
	if (!dbz::livehandle(ix) || walk == nullptr || slot == nullptr)
		return -EINVAL;
	int r = dbz::probenext(*ix, walk, slot);
	return r >= 0 ? r : ix->search.error;
}

int dbz_confirm(dbz_index *ix, const void *key, size_t len, int64_t value) {
	return !dbz::livehandle(ix) ? -EINVAL : dbz::confirmkey(*ix, key, len, value);
}

int64_t dbz_probeplace(dbz_index *ix, const void *key, size_t len, int64_t slot) {
	return !dbz::livehandle(ix) ? -1 : dbz::probeplace(*ix, key, len, slot);
}

uint64_t dbz_keytag(dbz_index *ix, const void *key, size_t len) {
	return !dbz::livehandle(ix) ? 0 : dbz::keytag(*ix, key, len);
}

// The .pag's layout.

int64_t dbztablebytes(int64_t slots) { return slots * dbz::kSlotBytes; }

int64_t dbzpagslots(int64_t bytes) { return bytes / dbz::kSlotBytes; }

int dbzsampleslots(int fd, int64_t from, int64_t to, int64_t places, int64_t run,
                   int64_t *sampled, int64_t *inuse) {
	constexpr int64_t kChunk = 512;
	uint64_t buf[kChunk];
	int64_t span = to - from;
	if (span <= 0)
		return 0;
	if (places < 1 || span <= run * places) {
		places = 1;
		run = span;
	}
	for (int64_t i = 0; i < places; i++) {
		int64_t at = from + (places == 1 ? 0 : (span - run) / (places - 1) * i);
		for (int64_t done = 0; done < run;) {
			int64_t n = run - done < kChunk ? run - done : kChunk;
			ssize_t got = pread(fd, buf, static_cast<size_t>(n) * dbz::kSlotBytes,
			                    static_cast<off_t>((at + done) * dbz::kSlotBytes));
			if (got < 0)
				return -1;
			for (int64_t k = 0; k < got / dbz::kSlotBytes; k++)
				*inuse += buf[k] != 0;
			*sampled += n;
			done += n;
		}
	}
	return 0;
}

int dbzholdsentries(const char *base) {
	char *pag = joinpath(base, ".pag");
	if (pag == nullptr)
		return -1;
	int fd = open(pag, O_RDONLY | O_CLOEXEC);
	int e = errno;
	free(pag);
	if (fd < 0) {
		// No .pag: nothing to lose.
		errno = e;
		return e == ENOENT ? 0 : -1;
	}
	char block[16384];
	int found = 0;
	for (int64_t at = 0; found == 0;) {
		// A table's empty stretches are mostly holes: only data is read.
		off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
		if (data < 0 && errno == ENXIO)
			break;
		if (data > at)
			at = data;
		int64_t n = dbz::preadat(fd, at, block, sizeof block, false);
		if (n <= 0) {
			found = n < 0 ? -1 : 0;
			break;
		}
		for (int64_t i = 0; i < n && found == 0; i++)
			found = block[i] != '\0';
		at += n;
	}
	e = errno;
	close(fd);
	errno = e;
	return found;
}

}  // extern "C"
