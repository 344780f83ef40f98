// SPDX-License-Identifier: MIT
// open.cc: opening, flushing and closing an index object; the default
// handle and the one-index calls on it: open, flush, discard, close and the
// settings. The one-index calls are the handle's (handle.cc) on the default
// index, with the one-index conventions: -1 for a failure.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "dbz/internal.h"

namespace dbz {

namespace {

// The default handle: the index object of the one-index calls, set up by
// dbzopen(), torn down by dbzdone(). Zero at process start, which is the
// closed state with every setting off.
dbz_index theindex;

// Sizes up to this many slots can be held in memory: tablesize * 8 bytes
// must be representable. Larger ones are not even reserved.
constexpr uint64_t kMaxCoreSlots = uint64_t{1} << 61;

// Closes stream, keeping errno as it was, for cleanup on a failure path.
void closequietly(FILE *stream) {
	int saved = errno;
	if (stream != nullptr)
		fclose(stream);
	errno = saved;
}

// Makes what was written to fd durable: fdatasync() where the system has
// it, fsync() otherwise.
int syncfile(int fd) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
	return fdatasync(fd);
#else
	return fsync(fd);
#endif
}

}  // namespace

// Writes the changed pages of the in-core table (unless write-through
// already wrote them) and then the configuration back, when a store has
// been made or the coverage changed. The order makes the .dir true on
// disk: the .pag is synced before the .dir is written, and the .dir, which
// records what the index covers, is written only when it was; a failed
// write-back leaves the .dir as it was, and the pages marked for the next
// flush. 0 or a negative status.
int writeback(indexstate &s) {
	if (!s.pending.dirty && !s.pending.coverchanged)
		return 0;
	// With write-through on, the .pag already holds every slot, except
	// those stored while it was off: they are written all the same.
	if (s.pending.dirty && s.core.table != nullptr && (!s.opts.writethru || s.core.pending > 0) &&
	    writetable(s) < 0)
		return syserror();
	// Slots stored through the .pag stream were flushed to the file one by
	// one; the core stream is on the same file. It is synced also when
	// only the coverage moved: slots written since the last sync (before a
	// discard, or by a writer that died) must not stay behind a .dir that
	// says they are in.
	FILE *pag = s.core.file != nullptr ? s.core.file : s.files.pag;
	if (pag == nullptr)
		return -EBADF;
	if (syncfile(fileno(pag)) != 0)
		return syserror();
	if (s.conf.params.legacy)
		return 0;
	if (writeconf(s.files.dir, &s.conf.params, s.pending.covered) < 0 ||
	    fsync(fileno(s.files.dir)) != 0)
		return syserror();
	s.pending.coverchanged = false;
	return 0;
}

int syserror() { return errno > 0 ? -errno : -EIO; }

dbz_index &state() { return theindex; }

void resetdefault() {
	indexstate &s = theindex;
	closebase(s);
	FILE *streams[] = {s.files.pag, s.files.dir, s.core.file};
	for (FILE *f : streams)
		if (f != nullptr)
			fclose(f);
	releasetable(s);
	memset(&s, 0, sizeof s);
}

void callhook(indexstate &s, FILE *stream) {
	if (s.opts.openhook != nullptr)
		s.opts.openhook(stream);
}

namespace {

// Opens the .dir and the .pag (pagname) of name, each for update unless
// rdonly or its permissions forbid it, and says which were opened how.
int openfiles(indexstate &s, const char *name, const char *pagname, bool rdonly, FILE **dirp,
              FILE **pagp) {
	char *dirname = joinpath(name, ".dir");
	if (dirname == nullptr)
		return syserror();
	FILE *dir = rdonly ? nullptr : fopen(dirname, "r+");
	s.files.dirreadonly = false;
	if (dir == nullptr) {
		dir = fopen(dirname, "r");
		s.files.dirreadonly = true;
	}
	int err = errno;
	free(dirname);
	if (dir == nullptr)
		return err > 0 ? -err : -EIO;
	callhook(s, dir);

	FILE *pag = rdonly ? nullptr : fopen(pagname, "r+b");
	if (pag != nullptr) {
		s.files.readonly = s.files.dirreadonly;
	} else {
		pag = fopen(pagname, "rb");
		s.files.readonly = true;
		if (pag == nullptr) {
			int status = syserror();
			closequietly(dir);
			return status;
		}
	}
	setvbuf(pag, s.files.pagbuf, _IOFBF, sizeof s.files.pagbuf);
	callhook(s, pag);
	*dirp = dir;
	*pagp = pag;
	return 0;
}

// What the configuration just read gives: the tag masks and whether the
// .pag's byte order is the machine's.
void deriveconf(indexstate &s) {
	// readconf() accepts tagpos 0..63 only, so these shifts are defined.
	const dbzparams &p = s.conf.params;
	s.conf.tagfield = static_cast<uint64_t>(p.tagspan) << p.tagpos;
	s.conf.tagenable = static_cast<uint64_t>(p.tagflag) << p.tagpos;
	s.conf.tagall = s.conf.tagfield | s.conf.tagenable;
	nativeorder(s.conf.nativemap);
	s.conf.sameorder = memcmp(s.conf.nativemap, p.byteorder, sizeof s.conf.nativemap) == 0;
}

// The in-core table's own stream on the .pag, when it is wanted and the
// table not too large for it. Nothing is read now: pages are read as
// probes reach them, a large table's through a mapping of the .pag.
void startcore(indexstate &s, const char *pagname) {
	s.core.file = nullptr;
	s.core.table = nullptr;
	if (!s.opts.wantcore || static_cast<uint64_t>(s.conf.params.tablesize) >= kMaxCoreSlots)
		return;
	s.core.file = fopen(pagname, s.files.readonly ? "rb" : "r+b");
	if (s.core.file == nullptr)
		return;
	if (reservetable(s) && mappedtable(s))
		maptable(s);
	callhook(s, s.core.file);
}

}  // namespace

int openindex(indexstate &s, const char *name, bool rdonly, bool *badconf) {
	*badconf = false;
	char *pagname = joinpath(name, ".pag");
	if (pagname == nullptr)
		return syserror();
	FILE *dir = nullptr, *pag = nullptr;
	int status = openfiles(s, name, pagname, rdonly, &dir, &pag);
	if (status != 0) {
		free(pagname);
		return status;
	}
	status = startbase(s, name);
	if (status == 0 && readconf(dir, pag, &s.conf.params) < 0) {
		// A read error of either file is no malformed .dir, though the
		// one-index open reports both alike.
		status = ferror(dir) || ferror(pag) ? syserror() : DBZ_ECORRUPT;
		closebase(s);
		*badconf = true;
	}
	if (status != 0) {
		closequietly(pag);
		closequietly(dir);
		free(pagname);
		return status;
	}
	s.search.pagcursor = -1;
	s.pending.covered = readcovered(dir);
	s.pending.coverchanged = false;
	s.files.pag = pag;
	s.files.dir = dir;
	deriveconf(s);
	startcore(s, pagname);
	free(pagname);
	hashinit(s);
	s.pending.dirty = false;
	s.stats.stored = s.stats.spilled = 0;
	s.search.last = nullptr;
	s.search.lastkey = nullptr;
	for (keyrec &k : s.hints.ring)
		k.announced = false;
	return 0;
}

int closeindex(indexstate &s) {
	// Written back first: slots stored through the .pag stream are synced
	// through it. Every step is taken whatever failed before.
	int status = writeback(s);
	auto close = [&status](FILE *f) {
		if (f != nullptr && fclose(f) != 0 && status == 0)
			status = syserror();
	};
	close(s.files.pag);
	s.files.pag = nullptr;
	close(s.core.file);
	s.core.file = nullptr;
	releasetable(s);
	if (int closed = closebase(s); closed != 0 && status == 0)
		status = closed;
	close(s.files.dir);
	s.files.dir = nullptr;
	s.search.last = nullptr;
	s.search.lastkey = nullptr;
	return status;
}

}  // namespace dbz

using dbz::indexstate;

extern "C" {

int dbzopen(const char *name) {
	indexstate &s = dbz::state();
	if (s.files.pag != nullptr) {
		errno = 0;
		return -1;
	}
	bool badconf;
	int status = dbz::openindex(s, name, false, &badconf);
	if (status == 0)
		return 0;
	errno = badconf ? EDOM : -status;
	return -1;
}

int dbmopen(const char *name) { return dbzopen(name); }

int dbzflush(void) { return dbz_sync(&dbz::theindex) == 0 ? 0 : -1; }

int dbzdone(void) {
	indexstate &s = dbz::state();
	return dbz::isopen(&s) && dbz::closeindex(s) == 0 ? 0 : -1;
}

int dbmdone(void) { return dbzdone(); }

int dbzdiscard(void) { return dbz_discard(&dbz::theindex) == 0 ? 0 : -1; }

int64_t dbzcovered(void) { return dbz_covered(&dbz::theindex); }

int dbzsetcovered(int64_t offset) {
	if (dbz_setcovered(&dbz::theindex, offset) != 0) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int dbzsetincore(int wantcore) {
	int old = dbz::state().opts.wantcore;
	dbz::state().opts.wantcore = wantcore;
	return old;
}

int dbzsetwritethrough(int writethru) {
	int old = dbz::state().opts.writethru;
	dbz::state().opts.writethru = writethru;
	return old;
}

int dbzsetdebug(int) { return -1; }

dbzhook dbzsetopenhook(dbzhook hook) {
	dbzhook old = dbz::state().opts.openhook;
	dbz::state().opts.openhook = hook;
	return old;
}

dbzslothook dbzsetslothook(dbzslothook hook, void *arg) {
	dbzslothook old = dbz::state().opts.slothook;
	dbz::state().opts.slothook = hook;
	dbz::state().opts.slotarg = arg;
	return old;
}

}  // extern "C"
