// SPDX-License-Identifier: MIT
// handle.cc: the handle interface: index objects of the caller's, opened,
// read, stored into, synced and closed with statuses that say what failed.
// The one-index calls run on the same core (open.cc, probe.cc, store.cc)
// with the default handle.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

constexpr int kKnownFlags = DBZ_RDONLY | DBZ_NOCORE | DBZ_COREALL;

// Opens name into a new index object with flags.
int openhandle(const char *name, int flags, dbz_index **ix) {
	if (name == nullptr || ix == nullptr || (flags & ~kKnownFlags) != 0)
		return -EINVAL;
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
	*ix = x;
	return 0;
}

}  // namespace

}  // namespace dbz

extern "C" {

int dbz_open(const char *name, int flags, dbz_index **ix) {
	return dbz::openhandle(name, flags, ix);
}

int dbz_create(const char *name, const dbzparams *params, int flags,
               dbz_index **ix) {
	if (name == nullptr || params == nullptr || ix == nullptr ||
	    (flags & ~dbz::kKnownFlags) != 0)
		return -EINVAL;
	int status = dbz::writefiles(name, params);
	return status != 0 ? status : dbz::openhandle(name, flags, ix);
}

int dbz_get(dbz_index *ix, const void *key, size_t len, int64_t *value) {
	if (!dbz::isopen(ix) || value == nullptr)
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
	if (!dbz::isopen(ix) || value == nullptr || buf == nullptr || size == 0)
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
	if (!dbz::isopen(ix))
		return -EINVAL;
	if (key == nullptr || len == 0)
		return DBZ_EKEYLEN;
	return dbz::put(*ix, static_cast<const char *>(key), len, value, true);
}

int dbz_sync(dbz_index *ix) {
	if (!dbz::isopen(ix))
		return -EINVAL;
	return dbz::writeback(*ix);
}

int dbz_close(dbz_index *ix) {
	if (ix == nullptr)
		return -EINVAL;
	int status = dbz::isopen(ix) ? dbz::closeindex(*ix) : 0;
	free(ix);
	return status;
}

int dbz_discard(dbz_index *ix) {
	if (!dbz::isopen(ix))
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
	if (!dbz::isopen(ix) || key == nullptr || len == 0)
		return;
	dbz::announce(*ix, static_cast<const char *>(key), len);
}

int64_t dbz_readline(dbz_index *ix, int64_t offset, char *buf, size_t size) {
	if (!dbz::isopen(ix) || buf == nullptr || offset < 0 || size == 0)
		return -EINVAL;
	if (int status = dbz::needbase(*ix); status != 0)
		return status;
	int64_t got = dbz::readbaseline(*ix, offset, buf, size);
	return got >= 0 ? got : dbz::syserror();
}

int64_t dbz_covered(dbz_index *ix) { return dbz::isopen(ix) ? ix->pending.covered : -1; }

int dbz_setcovered(dbz_index *ix, int64_t offset) {
	if (!dbz::isopen(ix) || offset < 0)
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
	if (!dbz::isopen(ix))
		return nullptr;
	dbzslothook old = ix->opts.slothook;
	ix->opts.slothook = hook;
	ix->opts.slotarg = arg;
	return old;
}

int dbz_fileno(dbz_index *ix, int which) {
	if (!dbz::isopen(ix))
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
