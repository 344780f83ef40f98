// SPDX-License-Identifier: MIT
// tempindex.h: the temporary index of dbz build, rebuild and expire: its name
// beside the history, its removal on failure and on SIGINT, SIGTERM and
// SIGHUP, the sweep of what killed builds left, and its commit in place of
// the old index (common/commit.h).
//
// One temporary index per process. The caller holds the history lock
// exclusively from before sweeptemps() until after committemp().
#ifndef QUORLIN_DBZCMD_TEMPINDEX_H_
#define QUORLIN_DBZCMD_TEMPINDEX_H_

#include <string>

namespace dbzcmd {

// Removes the temporaries that builds of history killed before they could
// clean up have left: history.new<pid>.<n>, with or without .dir, .pag or
// .commit. Under the lock no other build runs, so every one is stale. Each
// removal is reported with what left it: an interrupted build or expiry.
void sweeptemps(const std::string &history);

// True when an expiry of history was interrupted after it began to write
// its new history: its temporaries are there, for sweeptemps().
bool expiryinterrupted(const std::string &history);

// What left temporaries beside history ("an interrupted build", "an
// interrupted expiry"), or "" when there are none.
std::string leftover(const std::string &history);

// Claims a new temporary base name beside history: a hard link to it (a
// symbolic link where the file system has none), so that the new index can
// confirm its candidates by reading the base file under that name. From
// then until committemp() or droptemps(), SIGINT, SIGTERM and SIGHUP remove
// the temporaries before the process dies of the signal. Returns the name,
// or nullptr with the cause printed.
const char *maketemp(const std::string &history);

// As maketemp(), but the temporary base is a new, empty file, created
// exclusively and opened for reading and writing: the new history of an
// expiry. Returns its descriptor, with its name in *name, or -1 with the
// cause printed.
int maketempfile(const std::string &history, const char **name);

// The temporary .pag's name, for messages; "" when there is none.
const char *temppag();

// Removes the temporaries that are still there.
void droptemps();

// Puts the temporary index, written and closed, in place of history's:
// gives its files the old ones' owner and permissions, syncs them, writes
// the commit record and completes the commit. Returns true when the new
// index is in place. False with the cause printed: the old index is still
// in force when the record could not be written (the temporaries are then
// removed), or the commit is recorded and the next lock holder completes it.
// With newhistory the temporary base (from maketempfile(), written) is put
// in place of the history in the same commit.
bool committemp(const std::string &history, bool newhistory = false);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_TEMPINDEX_H_
