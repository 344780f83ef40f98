// SPDX-License-Identifier: MIT
// create.cc: dbz create: an empty index with chosen parameters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/fill.h"
#include "dbzcmd/prologue.h"
#include "common/commit.h"
#include "common/history.h"
#include "common/indexfit.h"
#include "common/openindex.h"
#include "dbz/dbz.h"

namespace {

// The separator is one character other than a digit, taken as it stands,
// or a character code from 0 to 255: "-F :" and "-F 58" are the same, and
// "-F 9" is a tab.
bool parseseparator(const char *text, int *sep) {
	if (text[0] != '\0' && text[1] == '\0' && (text[0] < '0' || text[0] > '9')) {
		*sep = static_cast<unsigned char>(text[0]);
		return true;
	}
	int64_t code;
	if (!dbzcmd::parsenum(text, 0, 255, "-F", &code))
		return false;
	*sep = static_cast<int>(code);
	return true;
}

bool parsecasechar(const char *text, int *casechar) {
	if (text[0] == '\0' || text[1] != '\0' || strchr("0Bb=C?", text[0]) == nullptr) {
		dbzcmd::errmsg("-C %s: invalid case character (one of 0 B b = C ?)",
		              text);
		return false;
	}
	*casechar = text[0];
	return true;
}

// What the options ask for. size 0: the default table size.
struct request {
	int64_t size = 0, expected = -1, tagmask = 0;
	bool havesize = false, havetagmask = false;
	int separator = '\t', casechar = 'C';
	bool force = false;  // -f: empty an index that holds entries
	const char *base = nullptr;
};

// Reads the options and the base name into *cl and *rq; returns 0 or the
// exit status of a usage error. The base file need not exist yet.
int options(int argc, char **argv, dbzcmd::cmdline *cl, request *rq) {
	int status = dbzcmd::readcmdline(cl, argc, argv, {"fs:e:F:C:t:w:", 1, 1, false},
	                                [&](int c, const char *arg) {
		switch (c) {
		case 'f':
			rq->force = true;
			return true;
		case 's':
			rq->havesize = true;
			return dbzcmd::parsenum(arg, 2, common::kMaxTableSlots, "-s", &rq->size);
		case 'e':
			return dbzcmd::parsenum(arg, 0, common::kMaxTableSlots / 3 * 2, "-e", &rq->expected);
		case 'F':
			return parseseparator(arg, &rq->separator);
		case 'C':
			return parsecasechar(arg, &rq->casechar);
		default:  // 't'
			// A mask with the sign bit set has no room for the
			// tag-enable bit above its field.
			rq->havetagmask = true;
			return dbzcmd::parsenum(arg, 0, INT64_MAX, "-t", &rq->tagmask);
		}
	});
	if (status != 0)
		return status;
	// The usage shows that they exclude each other.
	if (rq->havesize && rq->expected >= 0)
		return kExitUsage;
	rq->base = cl->history;
	return kExitOK;
}

// Fills in the table size and the tag mask that the options leave open.
void pickconfig(request *rq) {
	// The layout leaves room for offsets up to 16 times the base file's
	// present size, and no less than 4 GiB.
	struct stat st;
	dbzcmd::sizing z = dbzcmd::sizefor(rq->expected, stat(rq->base, &st) == 0 ? st.st_size : 0);
	if (rq->expected >= 0)
		rq->size = z.tablesize;
	if (!rq->havetagmask)
		rq->tagmask = z.tagmask;
}

// Makes the empty index; the caller holds the lock. Returns the exit
// status.
int makeindex(const request &rq) {
	// Open both files for writing first, so that a failure names the file
	// it concerns. dbz_create() then empties them: an index with entries
	// was refused above unless -f asked to replace it.
	for (const char *suffix : {history::kDirSuffix, history::kPagSuffix}) {
		std::string path = std::string(rq.base) + suffix;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0) {
			dbzcmd::syserr("%s", path.c_str());
			return kExitFail;
		}
		close(fd);
	}
	dbzparams p;
	dbz_index *ix;
	int made = dbz_params(&p, rq.size, rq.separator, rq.casechar, rq.tagmask);
	if (made == 0)
		made = dbz_create(rq.base, &p, DBZ_NOCORE | DBZ_REPLACE, &ix);
	if (made != 0) {
		dbzcmd::dbzerr(made, "%s: cannot create index", rq.base);
		return kExitFail;
	}
	if (int closed = dbz_close(ix); closed != 0) {
		dbzcmd::dbzerr(closed, "%s: cannot close new index", rq.base);
		return kExitFail;
	}
	return kExitOK;
}

}  // namespace

int cmd_create(int argc, char **argv) {
	request rq;
	// Held until the process ends.
	dbzcmd::cmdline cl;
	if (int status = options(argc, argv, &cl, &rq))
		return status;
	pickconfig(&rq);

	// Under the exclusive lock, when there is a base file to lock: quorlin
	// and the other dbz commands wait for the new index. Without a base
	// file no one can use the index; a commit that an interrupted build
	// left is still settled, so that it cannot land over the new index.
	struct stat st;
	if (stat(rq.base, &st) == 0) {
		if (int status = dbzcmd::takelock(&cl, common::lockmode::replace))
			return status;
	} else if (common::finishcommit(rq.base, common::kCommitReplace, dbzcmd::kProgram) != 0) {
		return kExitFail;
	}
	// Run by mistake over a live history, create would empty its index; an
	// index that cannot be read may hold entries too.
	int holds = rq.force ? 0 : dbzholdsentries(rq.base);
	if (holds < 0) {
		dbzcmd::syserr("%s.pag", rq.base);
		return kExitFail;
	}
	if (holds > 0) {
		dbzcmd::errmsg("%s.pag: the index holds entries, which create would "
		              "remove: dbz build makes a new index of the history's "
		              "lines; -f empties it",
		              rq.base);
		return kExitUsage;
	}
	return makeindex(rq);
}
