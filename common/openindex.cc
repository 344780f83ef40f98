// SPDX-License-Identifier: MIT
// openindex.cc: opening an index whose .dir and .pag belong together (see
// openindex.h).
#include "common/openindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/commit.h"
#include "common/history.h"

namespace common {

namespace {

// Tries before the last open stands, and the pause between them.
constexpr int kTries = 100;
constexpr useconds_t kPauseMicros = 10000;

// True when the handle's file `which` is the file that path names now.
bool isfile(dbz_index *ix, int which, const std::string &path) {
	struct stat a, b;
	int fd = dbz_fileno(ix, which);
	return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int openindex(const char *history, int flags, dbz_index **ix) {
	const std::string base = history;
	for (int tries = 1;; tries++) {
		int r = dbz_open(history, flags, ix);
		if (r != 0)
			return r;
		// The commit record first, then the files: a commit whose record
		// was gone before the files were looked at had renamed both.
		if (!pendingcommit(history) && isfile(*ix, DBZ_FILE_DIR, base + history::kDirSuffix) &&
		    isfile(*ix, DBZ_FILE_PAG, base + history::kPagSuffix))
			return 0;
		if (tries == kTries)
			return 0;
		dbz_discard(*ix);
		dbz_close(*ix);
		*ix = nullptr;
		usleep(kPauseMicros);
	}
}

int statuserrno(int status) {
	if (status == DBZ_ECORRUPT)
		return EDOM;
	if (status < 0 && status > DBZ_ECORRUPT)
		return -status;
	return EINVAL;
}

}  // namespace common
