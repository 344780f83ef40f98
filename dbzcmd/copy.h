// SPDX-License-Identifier: MIT
// copy.h: the copy of a file that dbz backup and dbz restore make: holes
// kept, the checksum of what was copied computed on the way.
#ifndef QUORLIN_DBZCMD_COPY_H_
#define QUORLIN_DBZCMD_COPY_H_

#include <cstdint>

#include "dbzcmd/progress.h"
#include "dbzcmd/sha256.h"

namespace dbzcmd {

// How the copy of a file ended, with the error number of a failed call.
enum class copyend { done, readfailed, writefailed, shrank, stopped };
struct copyresult {
	copyend end;
	int err = 0;
};

// A failed end, with errno as it is now.
copyresult copyfailed(copyend end);

// Copies the first size bytes of from into to, leaving holes where from
// has them (the .pag of a large table is mostly holes) and where a block
// is all zero bytes, truncates to to size and syncs it, and puts the
// checksum of the bytes (the holes' zeros with them) in sha (kSha256Hex
// bytes). Ends early, stopped, when a caught stop signal came. Shows the
// progress in pg, *done bytes before this file.
copyresult copyfile(int from, int to, int64_t size, progress *pg, int64_t *done, char *sha);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_COPY_H_
