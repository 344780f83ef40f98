// openindex.h: opening a history's index without the history lock, so
// that its .dir and .pag belong together. A build commits a new index by
// renaming its .pag and then its .dir into place (common/commit.h); a
// reader whose two opens fall on either side of a rename would pair the
// old .dir with the new .pag and miss every key.
#ifndef QUORLIN_COMMON_OPENINDEX_H_
#define QUORLIN_COMMON_OPENINDEX_H_

namespace common {

// dbzopen() of history, checked afterwards: no commit was under way and
// the .dir and .pag opened are the files the paths name. Otherwise the
// index is closed, unchanged, and opened again, for about a second at
// most; then the last open stands. Returns and sets errno as dbzopen().
int openindex(const char *history);

}  // namespace common

#endif  // QUORLIN_COMMON_OPENINDEX_H_
