// SPDX-License-Identifier: MIT
// handle.cc: the handle interface: index objects of the caller's, opened,
// read, stored into, synced and closed with statuses that say what failed.
// The one-index calls run on the same core (open.cc, probe.cc, store.cc)
// with the default handle.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/stat.h>

#include "dbz/internal.h"

namespace dbz {

namespace {

constexpr int kOpenFlags = DBZ_RDONLY | DBZ_NOCORE | DBZ_COREALL;

// The live handles: an open-addressed table of their addresses, which
// every call searches for its handle before it touches it, so that a
// handle closed already (or never opened) is refused instead of read
// after its memory was freed. Readers take no lock; open and close change
// the table under tablelock. A handle's calls never race with its own open
// or close (one thread per handle), so a reader always finds its handle:
// an entry is written before dbz_open() hands the handle out and turned
// into a tombstone only by its close. The table is kept at most half full,
// tombstones included, so that every search ends at an empty entry; a
// fuller one is replaced by a larger copy, the old one staying readable
// (on the older chain) for readers that loaded it.
constexpr uintptr_t kEmpty = 0, kTombstone = 1;

struct handletable {
	uintptr_t *entries;
	size_t size;          // a power of two
	int shift;            // 64 - log2(size)
	size_t used;          // live entries and tombstones
	size_t live;
	handletable *older;   // the table this one replaced
};

handletable *livetable;   // read with acquire, replaced with release
pthread_mutex_t tablelock = PTHREAD_MUTEX_INITIALIZER;

// The writable handles, with the device and inode of their .pag: a second
// writer of one index in this process would lose one's stores at close.
// Under tablelock.
struct writer {
	const dbz_index *ix;
	dev_t dev;
	ino_t ino;
};
writer *writers;
size_t nwriters, writerroom;

size_t home(const handletable *t, const void *ix) {
	auto a = reinterpret_cast<uintptr_t>(ix);
	return static_cast<size_t>(((a >> 4) * UINT64_C(0x9e3779b97f4a7c15)) >> t->shift);
}

// Under tablelock: puts ix in the table, replacing the table by a larger
// copy first when it would be more than half full. False when no memory.
bool addlive(const dbz_index *ix) {
	handletable *t = livetable;
	if (t == nullptr || 2 * (t->used + 1) > t->size) {
		size_t size = 64;
		while (t != nullptr && size < 4 * (t->live + 1))
			size *= 2;
		auto *n = static_cast<handletable *>(calloc(1, sizeof(handletable)));
		auto *e = static_cast<uintptr_t *>(calloc(size, sizeof(uintptr_t)));
		if (n == nullptr || e == nullptr) {
			free(n);
			free(e);
			return false;
		}
		n->entries = e;
		n->size = size;
		n->shift = 64;
		for (size_t s = size; s > 1; s >>= 1)
			n->shift--;
		n->older = t;
		for (size_t i = 0; t != nullptr && i < t->size; i++) {
			uintptr_t v = t->entries[i];
			if (v == kEmpty || v == kTombstone)
				continue;
			size_t j = home(n, reinterpret_cast<void *>(v));
			while (e[j] != kEmpty)
				j = (j + 1) & (size - 1);
			e[j] = v;
			n->used++;
			n->live++;
		}
		__atomic_store_n(&livetable, n, __ATOMIC_RELEASE);
		t = n;
	}
	size_t i = home(t, ix);
	uintptr_t v;
	while ((v = t->entries[i]) != kEmpty && v != kTombstone)
		i = (i + 1) & (t->size - 1);
	if (v == kEmpty)
		t->used++;
	t->live++;
	__atomic_store_n(&t->entries[i], reinterpret_cast<uintptr_t>(ix), __ATOMIC_RELEASE);
	return true;
}

// Under tablelock: takes ix out of the table and the writers. False when
// it is not live.
bool droplive(const dbz_index *ix) {
	handletable *t = livetable;
	if (t == nullptr)
		return false;
	for (size_t i = home(t, ix);; i = (i + 1) & (t->size - 1)) {
		uintptr_t v = t->entries[i];
		if (v == kEmpty)
			return false;
		if (v == reinterpret_cast<uintptr_t>(ix)) {
			__atomic_store_n(&t->entries[i], kTombstone, __ATOMIC_RELEASE);
			__atomic_fetch_add(&handlecloses, 1, __ATOMIC_RELEASE);
			t->live--;
			break;
		}
	}
	for (size_t i = 0; i < nwriters; i++)
		if (writers[i].ix == ix) {
			writers[i] = writers[--nwriters];
			break;
		}
	return true;
}

// Under tablelock: the writable handle of the index whose .pag is st's.
bool writtenby(const struct stat &st) {
	for (size_t i = 0; i < nwriters; i++)
		if (writers[i].dev == st.st_dev && writers[i].ino == st.st_ino)
			return true;
	return false;
}

// Under tablelock: adds a writer. False when no memory.
bool addwriter(const dbz_index *ix, const struct stat &st) {
	if (nwriters == writerroom) {
		size_t room = writerroom == 0 ? 8 : 2 * writerroom;
		auto *w = static_cast<writer *>(realloc(writers, room * sizeof(writer)));
		if (w == nullptr)
			return false;
		writers = w;
		writerroom = room;
	}
	writers[nwriters++] = {ix, st.st_dev, st.st_ino};
	return true;
}

// Tells whether the .pag of name exists and is written through a handle
// of this process.
bool pagwritten(const char *name) {
	char *pag = joinpath(name, ".pag");
	struct stat st;
	bool written = false;
	if (pag != nullptr && stat(pag, &st) == 0) {
		pthread_mutex_lock(&tablelock);
		written = writtenby(st);
		pthread_mutex_unlock(&tablelock);
	}
	free(pag);
	return written;
}

// DBZ_ENOTFILE when the .dir, .pag or base file of name is a FIFO or a
// socket, whose open would wait for a writer (or fail), else 0.
int blockingfiles(const char *name) {
	static const char *const kFiles[] = {".dir", ".pag", ""};
	for (const char *suffix : kFiles) {
		char *file = joinpath(name, suffix);
		if (file == nullptr)
			return -ENOMEM;
		struct stat st;
		bool blocks = stat(file, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
		free(file);
		if (blocks)
			return DBZ_ENOTFILE;
	}
	return 0;
}

// Opens name into a new index object with flags.
int openhandle(const char *name, int flags, dbz_index **ix) {
	if (name == nullptr || ix == nullptr || (flags & ~kOpenFlags) != 0)
		return -EINVAL;
	if (int status = blockingfiles(name); status != 0)
		return status;
	// A plain record: zero is its closed state. From malloc(), so that a C
	// program links the static library without the C++ runtime.
	auto *x = static_cast<dbz_index *>(calloc(1, sizeof(dbz_index)));
	if (x == nullptr)
		return -ENOMEM;
	x->base.map.fd = -1;
	x->opts.wantcore = (flags & DBZ_NOCORE) != 0    ? 0
	              : (flags & DBZ_COREALL) != 0 ? DBZ_INCORE_ALL
	                                           : 1;
	bool badconf;
	int status = openindex(*x, name, (flags & DBZ_RDONLY) != 0, &badconf);
	if (status != 0) {
		free(x);
		return status;
	}
	struct stat st;
	bool writable = !x->files.readonly;
	if (writable && fstat(fileno(x->files.pag), &st) != 0) {
		status = syserror();
	} else {
		pthread_mutex_lock(&tablelock);
		if (writable && writtenby(st))
			status = DBZ_EBUSY;
		else if (!addlive(x))
			status = -ENOMEM;
		else if (writable && !addwriter(x, st)) {
			droplive(x);
			status = -ENOMEM;
		}
		pthread_mutex_unlock(&tablelock);
	}
	if (status != 0) {
		// Nothing was stored: the close writes nothing.
		x->pending.dirty = false;
		closeindex(*x);
		free(x);
		return status;
	}
	*ix = x;
	return 0;
}

}  // namespace

// No handle is remembered at first: no count of closes matches.
__thread livememo lastlive = {nullptr, UINT64_MAX};
uint64_t handlecloses;

bool searchlive(const dbz_index *ix) {
	if (ix == nullptr)
		return false;
	// The default handle, which some one-index calls reach through the
	// handle calls, lives while it is open; the one-index close does not
	// count as a close of handles, so it is never remembered.
	if (ix == &state())
		return ix->files.pag != nullptr;
	// Read before the search: a close that follows it makes the memo stale.
	uint64_t closes = __atomic_load_n(&handlecloses, __ATOMIC_ACQUIRE);
	const handletable *t = __atomic_load_n(&livetable, __ATOMIC_ACQUIRE);
	if (t == nullptr)
		return false;
	auto want = reinterpret_cast<uintptr_t>(ix);
	for (size_t i = home(t, ix);; i = (i + 1) & (t->size - 1)) {
		uintptr_t v = __atomic_load_n(&t->entries[i], __ATOMIC_ACQUIRE);
		if (v == want) {
			lastlive = {ix, closes};
			return true;
		}
		if (v == kEmpty)
			return false;
	}
}

}  // namespace dbz

extern "C" {

int dbz_open(const char *name, int flags, dbz_index **ix) {
	return dbz::openhandle(name, flags, ix);
}

int dbz_create(const char *name, const dbzparams *params, int flags,
               dbz_index **ix) {
	if (name == nullptr || params == nullptr || ix == nullptr ||
	    (flags & ~(dbz::kOpenFlags | DBZ_REPLACE)) != 0)
		return -EINVAL;
	if (int status = dbz::blockingfiles(name); status != 0)
		return status;
	// Entries are emptied only on request; an index another handle of
	// this process writes is never emptied under it.
	if (dbz::pagwritten(name))
		return DBZ_EBUSY;
	if ((flags & DBZ_REPLACE) == 0) {
		int held = dbzholdsentries(name);
		if (held != 0)
			return held > 0 ? -EEXIST : dbz::syserror();
	}
	// The new index covers none of the base file: readers then tell lines
	// not indexed yet from lines it lost, and a repair stores them all.
	int status = dbz::writefiles(name, params, 0);
	return status != 0 ? status : dbz::openhandle(name, flags & dbz::kOpenFlags, ix);
}

int dbz_get(dbz_index *ix, const void *key, size_t len, int64_t *value) {
	if (!dbz::livehandle(ix) || value == nullptr)
		return -EINVAL;
	if (key == nullptr || len == 0)
		return DBZ_EKEYLEN;
	int status = dbz::lookup(*ix, static_cast<const char *>(key), len, true);
	if (status == 0)
		*value = ix->search.found;
	return status;
}

int dbz_getline(dbz_index *ix, const void *key, size_t len, int64_t *value, char *buf,
                size_t size) {
	if (!dbz::livehandle(ix) || value == nullptr || buf == nullptr || size == 0)
		return -EINVAL;
	if (key == nullptr || len == 0)
		return DBZ_EKEYLEN;
	bool lineread = false;
	int status =
	    dbz::lookup(*ix, static_cast<const char *>(key), len, true, buf, size, &lineread);
	if (status != 0)
		return status;
	*value = ix->search.found;
	// The hit stands when its line cannot be read: buf is then empty, and
	// errno says why.
	if (!lineread && dbz::readbaseline(*ix, *value, buf, size) < 0)
		buf[0] = '\0';
	return 0;
}

int dbz_put(dbz_index *ix, const void *key, size_t len, int64_t value) {
	if (!dbz::livehandle(ix))
		return -EINVAL;
	if (key == nullptr || len == 0)
		return DBZ_EKEYLEN;
	return dbz::put(*ix, static_cast<const char *>(key), len, value, true);
}

int dbz_sync(dbz_index *ix) {
	if (!dbz::livehandle(ix))
		return -EINVAL;
	return dbz::writeback(*ix);
}

int dbz_close(dbz_index *ix) {
	pthread_mutex_lock(&dbz::tablelock);
	bool live = ix != nullptr && dbz::droplive(ix);
	pthread_mutex_unlock(&dbz::tablelock);
	if (!live)
		return -EINVAL;
	int status = dbz::closeindex(*ix);
	free(ix);
	return status;
}

int dbz_discard(dbz_index *ix) {
	if (!dbz::livehandle(ix))
		return -EINVAL;
	ix->pending.dirty = false;
	return 0;
}

const char *dbz_strerror(int status) {
	switch (status) {
	case 0:
		return "success";
	case DBZ_NOTFOUND:
		return "no such key";
	case DBZ_ECORRUPT:
		return "index files malformed or contradicting each other";
	case DBZ_ERDONLY:
		return "index opened read-only";
	case DBZ_EKEYLEN:
		return "key empty or too long";
	case DBZ_EVALUE:
		return "value outside what the index can hold";
	case DBZ_EBUSY:
		return "index already written through another handle of this process";
	case DBZ_ENOTFILE:
		return "a .dir, .pag or base file that is a FIFO or a socket";
	default:
		break;
	}
	if (status < 0 && status > -4096) {
		// A known errno value's description, a constant string (strerror()
		// formats unknown ones into a buffer of its own).
		const char *text = strerrordesc_np(-status);
		if (text != nullptr)
			return text;
	}
	return "unknown status";
}

void dbz_prefetch(dbz_index *ix, const void *key, size_t len) {
	if (!dbz::livehandle(ix) || key == nullptr || len == 0)
		return;
	dbz::announce(*ix, static_cast<const char *>(key), len);
}

int64_t dbz_readline(dbz_index *ix, int64_t offset, char *buf, size_t size) {
	if (!dbz::livehandle(ix) || buf == nullptr || offset < 0 || size == 0)
		return -EINVAL;
	if (int status = dbz::needbase(*ix); status != 0)
		return status;
	int64_t got = dbz::readbaseline(*ix, offset, buf, size);
	return got >= 0 ? got : dbz::syserror();
}

int64_t dbz_covered(dbz_index *ix) { return dbz::livehandle(ix) ? ix->pending.covered : -1; }

int dbz_setcovered(dbz_index *ix, int64_t offset) {
	if (!dbz::livehandle(ix) || offset < 0)
		return -EINVAL;
	if (ix->files.readonly)
		return DBZ_ERDONLY;
	if (offset != ix->pending.covered) {
		ix->pending.covered = offset;
		ix->pending.coverchanged = true;
	}
	return 0;
}

dbzslothook dbz_setslothook(dbz_index *ix, dbzslothook hook, void *arg) {
	if (!dbz::livehandle(ix))
		return nullptr;
	dbzslothook old = ix->opts.slothook;
	ix->opts.slothook = hook;
	ix->opts.slotarg = arg;
	return old;
}

int dbz_fileno(dbz_index *ix, int which) {
	if (!dbz::livehandle(ix))
		return -EINVAL;
	switch (which) {
	case DBZ_FILE_DIR:
		return fileno(ix->files.dir);
	case DBZ_FILE_PAG:
		return fileno(ix->files.pag);
	case DBZ_FILE_BASE:
		return ix->base.file != nullptr ? fileno(ix->base.file) : -EBADF;
	default:
		return -EINVAL;
	}
}

int dbz_params(dbzparams *params, int64_t size, int separator, int casechar,
               int64_t tagmask) {
	if (params == nullptr)
		return -EINVAL;
	return dbz::makeparams(params, size, separator, casechar, tagmask);
}

int dbz_readparams(const char *name, dbzparams *params) {
	if (name == nullptr || params == nullptr)
		return -EINVAL;
	return dbz::readparams(name, params);
}

}  // extern "C"
