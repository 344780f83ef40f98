// openindex.cc: opening an index whose .dir and .pag belong together (see
// openindex.h).
#include "common/history.h"
#include "common/openindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/commit.h"
#include "dbz/dbz.h"

namespace common {

namespace {

// Tries before the last open stands, and the pause between them.
constexpr int kTries = 100;
constexpr useconds_t kPauseMicros = 10000;

// The streams the index opens, in its order: .dir, .pag, then others.
// The open hook that was set is called as before.
FILE *opened[2];
int nopened;
dbzhook passon;

void grab(FILE *stream) {
	if (nopened < 2)
		opened[nopened] = stream;
	nopened++;
	if (passon != nullptr)
		passon(stream);
}

// True when stream is the file that path names now.
bool isfile(FILE *stream, const std::string &path) {
	struct stat a, b;
	return fstat(fileno(stream), &a) == 0 && stat(path.c_str(), &b) == 0 &&
	       a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int openindex(const char *history) {
	const std::string base = history;
	for (int tries = 1;; tries++) {
		nopened = 0;
		passon = dbzsetopenhook(grab);
		int r = dbzopen(history);
		int e = errno;
		dbzsetopenhook(passon);
		if (r != 0) {
			errno = e;
			return r;
		}
		// The commit record first, then the files: a commit whose record
		// was gone before the files were looked at had renamed both.
		if (nopened >= 2 && !pendingcommit(history) &&
		    isfile(opened[0], base + history::kDirSuffix) && isfile(opened[1], base + history::kPagSuffix))
			return 0;
		if (tries == kTries)
			return 0;
		dbzdiscard();
		dbzdone();
		usleep(kPauseMicros);
	}
}

}  // namespace common
