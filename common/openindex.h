// SPDX-License-Identifier: MIT
// openindex.h: opening a history's index without the history lock, so
// that its .dir and .pag belong together. A build commits a new index by
// renaming its .pag and then its .dir into place (common/commit.h); a
// reader whose two opens fall on either side of a rename would pair the
// old .dir with the new .pag and miss every key.
#ifndef QUORLIN_COMMON_OPENINDEX_H_
#define QUORLIN_COMMON_OPENINDEX_H_

#include "dbz/dbz.h"

namespace common {

// dbz_open() of history with flags into *ix, checked afterwards: no commit
// was under way and the .dir and .pag opened are the files the paths name.
// Otherwise the handle is closed, unchanged, and the index opened again,
// for about a second at most; then the last open stands. Returns
// dbz_open()'s status.
int openindex(const char *history, int flags, dbz_index **ix);

// The error number a status of the index stands for, for the commands'
// error prints: the system's for -errno, EDOM for files that contradict
// the format (as the index's one-index calls report them), EINVAL for the
// refusals of a store.
int statuserrno(int status);

}  // namespace common

#endif  // QUORLIN_COMMON_OPENINDEX_H_
