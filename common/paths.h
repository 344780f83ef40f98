// SPDX-License-Identifier: MIT
// paths.h: where quorlin and dbz look when the command line does not say.
#ifndef QUORLIN_COMMON_PATHS_H_
#define QUORLIN_COMMON_PATHS_H_

// The history file, which is also the base name of its dbz index (-h).
#define QUORLIN_PATH_HISTORY "/var/lib/news/history"
// The news spool, the working directory of a run (-s).
#define QUORLIN_PATH_SPOOL "/var/news"

#endif  // QUORLIN_COMMON_PATHS_H_
