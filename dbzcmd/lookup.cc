// SPDX-License-Identifier: MIT
// lookup.cc: dbz lookup: prints the history line of each message ID given,
// found through the index as quorlin finds it. The IDs come from the
// command line, or one per line from standard input.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/openinspect.h"
#include "common/histread.h"
#include "common/history.h"
#include "common/openindex.h"
#include "common/lock.h"
#include "dbz/dbz.h"

namespace {

using dbzcmd::inspected;

// Copies the history line at offset, newline included, to standard output.
// A line that the file ends in the middle of gets its newline added.
bool printline(const inspected &ix, int64_t offset) {
	std::string line;
	if (!history::lineat(ix.basefd, offset, &line))
		return false;
	if (line.empty() || line.back() != '\n')
		line.push_back('\n');
	fwrite(line.data(), 1, line.size(), stdout);
	return true;
}

// Looks id (len bytes, a NUL after them) up and prints its line. Returns
// the exit status it calls for.
int lookupone(const inspected &ix, const char *id, size_t len) {
	int64_t offset;
	int r = history::findid(ix.index, id, len, &offset);
	if (r == DBZ_ECORRUPT) {
		dbzcmd::errmsg("%s: not found; the index holds offsets outside %s for it: run \"dbz check %s\"",
		              id, ix.history, ix.history);
		return kExitNo;
	}
	if (r < 0) {
		dbzcmd::dbzerr(r, "%s", ix.history);
		return kExitFail;
	}
	if (r != 0) {
		dbzcmd::errmsg("%s: not found", id);
		return kExitNo;
	}
	if (offset >= ix.basesize) {
		dbzcmd::errmsg("%s: offset %" PRId64 " beyond the end of %s", id, offset,
		              ix.history);
		return kExitNo;
	}
	if (!printline(ix, offset)) {
		dbzcmd::syserr("%s", ix.history);
		return kExitFail;
	}
	return kExitOK;
}

// Looks up the IDs of standard input, one per line: a line is cut at its
// first blank, tab or newline, as quorlin cuts it; empty lines are passed
// over.
int lookupinput(const inspected &ix) {
	int status = kExitOK;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, stdin)) >= 0) {
		size_t len = history::inputid(line);
		line[len] = '\0';
		if (len == 0)
			continue;
		int s = lookupone(ix, line, len);
		if (s > status)
			status = s;
	}
	if (ferror(stdin)) {
		dbzcmd::syserr("stdin");
		status = kExitFail;
	}
	free(line);
	return status;
}

}  // namespace

int cmd_lookup(int argc, char **argv) {
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"", 2, -1}))
		return status;
	bool input = cl.count == 2 && strcmp(cl.operands[1], "-") == 0;

	// Read without the lock.
	inspected ix;
	if (int status = dbzcmd::inspectunlocked(&ix, cl.history, false))
		return status;
	int status = kExitOK;
	if (input) {
		status = lookupinput(ix);
	} else {
		for (int i = 1; i < cl.count; i++) {
			int s = lookupone(ix, cl.operands[i], strlen(cl.operands[i]));
			if (s > status)
				status = s;
		}
	}
	dbzcmd::inspectclose(&ix);
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	return status;
}
