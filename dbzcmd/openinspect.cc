// SPDX-License-Identifier: MIT
// openinspect.cc: opening an index for inspection and reading the history at
// the offsets it holds.
#include "dbzcmd/openinspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbzcmd/commands.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/indexfit.h"
#include "common/openindex.h"
#include "dbzcmd/cli.h"

namespace dbzcmd {

namespace {

// Checks that name+suffix can be opened for reading, or prints why not. A
// directory opens for reading but is no index file.
bool canread(const char *name, const char *suffix) {
	char *path = joinpath(name, suffix);
	if (path == nullptr) {
		syserr("%s%s", name, suffix);
		return false;
	}
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		fd = -1;
		errno = EISDIR;
	}
	if (fd < 0)
		syserr("%s", path);
	else
		close(fd);
	free(path);
	return fd >= 0;
}

}  // namespace

int inspectopen(inspected *ix, const char *history, bool incore) {
	memset(ix, 0, sizeof *ix);
	ix->history = history;
	ix->basefd = open(history, O_RDONLY | O_CLOEXEC);
	if (ix->basefd < 0) {
		syserr("%s", history);
		return kExitFail;
	}
	struct stat st;
	bool statted = fstat(ix->basefd, &st) == 0;
	if (!statted || S_ISDIR(st.st_mode)) {
		if (statted)
			errno = EISDIR;
		syserr("%s", history);
		close(ix->basefd);
		ix->basefd = -1;
		return kExitFail;
	}
	ix->basesize = st.st_size;

	// Try the two index files first, so that a failure names the file;
	// the index opens its own streams after that.
	if (!canread(history, history::kDirSuffix) || !canread(history, history::kPagSuffix)) {
		close(ix->basefd);
		ix->basefd = -1;
		return kExitFail;
	}
	int opened = common::openindex(history, DBZ_RDONLY | (incore ? DBZ_COREALL : DBZ_NOCORE),
	                               &ix->index);
	if (opened != 0) {
		ix->index = nullptr;
		close(ix->basefd);
		ix->basefd = -1;
		if (opened == DBZ_ECORRUPT) {
			errmsg("%s.dir: malformed index configuration: run \"dbz build %s\" for a new index",
			       history, history);
			return kExitNo;
		}
		dbzerr(opened, "%s: cannot open the index", history);
		return kExitFail;
	}
	dbz_info(ix->index, &ix->info);
	// An index whose table cannot serve this history is not inspected: its
	// numbers would send the passes astray.
	std::string why = common::unfitnumbers(ix->index, history);
	if (!why.empty()) {
		errmsg("%s", common::unfitmessage(history, why).c_str());
		inspectclose(ix);
		return kExitNo;
	}
	return kExitOK;
}

void inspectclose(inspected *ix) {
	// Opened for reading only: the close writes nothing back.
	if (ix->index != nullptr)
		dbz_close(ix->index);
	ix->index = nullptr;
	if (ix->basefd >= 0)
		close(ix->basefd);
	ix->basefd = -1;
}

int64_t recordid(const inspected *ix, int64_t offset, char *buf, size_t cap) {
	if (!history::linestart(ix->index, offset, ix->basesize))
		return -1;
	return history::idat(ix->index, offset, ix->info.params.separator, buf, cap);
}

}  // namespace dbzcmd
