// SPDX-License-Identifier: MIT
// internal.h: what the concern files of the dbz index share: the on-disk
// constants, the index object behind every handle, the key record, the
// probe state and the internal procedures. Not installed; tests include it
// to look inside.
#ifndef DBZ_INTERNAL_H_
#define DBZ_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dbz/dbz.h"

namespace dbz {

// On-disk format. DO NOT CHANGE THESE VALUES: existing .dir and .pag files
// are written with them.
inline constexpr int kFormatVersion = 3;        // the number after "dbz"
inline constexpr int kSlotBytes = 8;            // bytes per .pag slot
inline constexpr int64_t kDefaultTableSize = DBZ_DEFAULTSIZE;
inline constexpr char kDefaultSeparator = '\t';
inline constexpr char kDefaultCaseMode = 'C';
inline constexpr int64_t kDefaultTagFlag = 0x80;
inline constexpr int64_t kDefaultTagSpan = 0x7C;
inline constexpr int32_t kDefaultTagPos = 24;
// Slots examined in every table after the first (and in the first one of a
// non-legacy index) before a probe spills into the next table.
inline constexpr int32_t kProbeBudget = 100;

// Key limits: a lookup uses at most kMaxLookupKey bytes of a key, a store
// accepts at most kMaxStoreKey.
inline constexpr size_t kMaxLookupKey = DBZ_MAXLOOKUPKEY;
inline constexpr size_t kMaxStoreKey = DBZ_MAXSTOREKEY;
// The bytes of a key of len bytes that a lookup uses.
inline size_t cutkey(size_t len) { return len < kMaxLookupKey ? len : kMaxLookupKey; }

// The in-core table is read and written back in pages of this many slots
// (4 KiB); a page is read from the .pag when a probe first reaches it.
inline constexpr int64_t kCorePageSlots = 512;
inline constexpr int64_t kCorePageBytes = kCorePageSlots * kSlotBytes;
// A flush that leaves more pages than this in memory (64 MiB) and nothing
// to write gives them back; they are read again when next reached.
inline constexpr int64_t kCoreKeepPages = 16384;
// A first table of at least this many bytes is read through a mapping of
// the .pag, and only the pages stores change come into memory (see
// coretable::pagmap); a smaller one is read into memory a page at a time:
// a run reaches most of its pages, and each of them many times, so that
// the cost of its memory is soon repaid in cheaper probes.
inline constexpr int64_t kMapTableBytes = int64_t{128} << 20;

// Stream buffers that live in the index state.
inline constexpr size_t kPagBufBytes = 128;
inline constexpr size_t kBaseBufBytes = 64;

// A key as the index works with it, made once per key and shared by the
// announcement (dbzprefetch()), the lookup and the store that follows a
// miss: the caller's bytes, their folded form, the hash and where the hash
// puts the key. A lookup or store given the same bytes again takes the
// record instead of folding and hashing them anew.
inline constexpr int64_t kCacheLine = 64;
struct keyrec {
	int32_t len;        // bytes compared: at most kMaxLookupKey
	bool fromraw;       // fold is raw folded (a lookup's key as the caller
	                    // has it); else raw is the key as given, folded
	                    // already (dbzfind()), and fold unused
	bool folded;        // fold differs from raw
	bool announced;     // in the ring, not yet taken by a lookup
	int64_t hash;       // the key's hash
	int64_t home;       // its home slot in the first table
	int64_t tag;        // its tag, in place in the tag field
	char raw[kMaxLookupKey];
	char fold[kMaxLookupKey + 1];
	// The bytes the index compares and hashes.
	const char *key() const { return folded ? fold : raw; }
};

// Keys announced by dbzprefetch() and kept for their lookups.
inline constexpr int kHints = 16;

// The mapping of an index's base file. Made at the first read, torn down
// at close.
struct basemap {
	int fd;               // the base stream's descriptor it maps, or -1
	const char *addr;     // the mapping, or nullptr: positioned reads only
	uint64_t reserved;    // bytes of address space the mapping spans
	int64_t known;        // bytes of the file seen by the last size check,
	                      // at most reserved: the mapping may be read below
	bool tried;           // a mapping was attempted for fd
};

// The state of one probe sequence; one per index, shared by its lookups and
// stores, so that a store can resume the probe of the lookup that missed.
struct probestate {
	int64_t slot;     // absolute slot: layer * tablesize + position
	int32_t layer;    // table the probe is in; 0 is the first
	int32_t budget;   // slots still to examine in this table
	int64_t keysum;   // the key's hash, 0 .. 2^31 - 1
	int64_t keytag;   // the key's tag, shifted into the tag field
	int32_t visited;  // 0: examine slot without advancing first
	int32_t failed;   // a .pag I/O error ended this probe
};

// The parts of an index object. Each part has one owner, the file that
// changes it; a member that another file changes says so.

// Settings, changed only by the setting calls (open.cc, handle.cc).
struct settings {
	int32_t wantcore;            // the in-core table at the next open: 0
	                             // none, 1, or DBZ_INCORE_ALL for a pass
	                             // over the whole table
	int32_t writethru;           // in-core stores also go to the .pag
	dbzhook openhook;            // sees every stream opened
	dbzslothook slothook;        // before a slot goes to the .pag at once
	void *slotarg;               // what slothook is called with
	int64_t mapbytes;            // tests: the table size mapped from, when
	                             // not kMapTableBytes (0)
};

// open.cc: the .dir and .pag streams.
struct indexfiles {
	FILE *pag;                   // slot reads and writes; set while open
	FILE *dir;                   // rewritten by the flush
	bool dirreadonly;            // .dir opened for reading only
	bool readonly;               // stores are refused
	char pagbuf[kPagBufBytes];
};

// open.cc: the configuration as read from the .dir, and what open derives
// from it. store.cc counts stores in params.usage and params.untagged.
struct configuration {
	dbzparams params;
	uint64_t tagfield;           // tagspan << tagpos
	uint64_t tagenable;          // tagflag << tagpos
	uint64_t tagall;             // tagfield | tagenable
	int32_t nativemap[DBZ_NBYTEORDER];
	bool sameorder;              // .pag byte order is this machine's
};

// core.cc: the in-core first table, in the file's byte order, reserved at
// open with its page maps: bit p of loaded is set once page p has been
// read from the .pag, bit p of changed while page p holds stores not yet
// written back, and bit w of summary while word w of changed is not zero.
// store.cc writes slots into table.
struct coretable {
	FILE *file;                  // second .pag stream (opened by open.cc)
	uint64_t *table;             // only pages marked in loaded are valid
	uint64_t *loaded;
	uint64_t *changed;
	uint64_t *summary;
	int64_t pages;               // pages of the first table
	int64_t resident;            // pages read since open or last release
	int64_t pending;             // pages marked in changed
	size_t tablebytes;           // table part of the reservation
	size_t mapbytes;             // the whole reservation
	// A read-only shared mapping of the .pag's first table as far as the
	// file held it at open: slots of pages not in memory are read from it,
	// so that a run that only looks up copies no page and takes no memory
	// of its own for the table.
	const uint64_t *pagmap;
	int64_t pagmapslots;         // slots the mapping covers
};

// base.cc: the base file, whose open is deferred while it does not exist.
struct basefile {
	FILE *file;                  // or none while deferred
	char *path;                  // its name while deferred
	char buf[kBaseBufBytes];
	basemap map;
};

// probe.cc: the probe shared by lookups and stores, and the .pag stream's
// position. store.cc resumes the probe and resets pagcursor after a write.
struct searchstate {
	probestate probe;
	probestate *last;            // probe left by a lookup that missed
	const keyrec *lastkey;       // that lookup's key
	int64_t found;               // what a hit returns the address of
	int error;                   // the status of the last .pag I/O error
	int64_t pagcursor;           // where files.pag stands, or -1: seek first
	// The reciprocal of the table size that splithash() multiplies by, and
	// the size it was made for; 0 when that size takes a real division.
	uint64_t divmagic;
	int64_t divsize;
};

// probe.cc: keys announced by dbzprefetch() and not yet looked up. A ring:
// the lookups usually come in the order of the announcements.
struct hintring {
	keyrec ring[kHints];
	int32_t next;                // where the next announcement goes
	int32_t first;               // the oldest announcement not looked up
	keyrec scratch;              // a key that was not announced
};

// hash.cc: the tables of hashing and case folding.
struct hashtables {
	int64_t poly[128];           // filled at every open
	bool foldready;              // fold built
	char fold[384];              // index = signed char + 128
};

// open.cc: what the flush has to write back. store.cc sets dirty;
// handle.cc clears it (dbz_discard()) and sets covered.
struct pendingstate {
	bool dirty;                  // a store since open or dbz_discard()
	// What the index covers of its base file: every record before this
	// offset that its writer meant to index is in the index; -1 unknown.
	// Read from the .dir at open, written by the flush only after the
	// table's write-back reached the disk.
	int64_t covered;
	bool coverchanged;           // covered set since the .dir was written
};

// store.cc: stores since open.
struct statistics {
	int64_t stored;
	int64_t spilled;             // of them, beyond the first table
};

// An index object: what one handle (or the default handle of the one-index
// calls) holds. It is open exactly while files.pag is set; every entry
// point checks that first. Only one thread at a time uses an object:
// objects share nothing but the SIGBUS guard (base.cc).
struct indexstate {
	settings opts;
	indexfiles files;
	configuration conf;
	coretable core;
	basefile base;
	searchstate search;
	hintring hints;
	hashtables hash;
	pendingstate pending;
	statistics stats;
};

// handle.cc: whether ix is a handle that dbz_open() or dbz_create() made
// and dbz_close() has not closed (it reads nothing of *ix then), or the
// default handle while it is open. Every handle call asks, so the handle a
// thread last found live is remembered until the next close of any handle.
struct livememo {
	const dbz_index *ix;
	uint64_t closes;   // handlecloses when ix was found live
};
extern __thread livememo lastlive;
extern uint64_t handlecloses;   // closes so far; read with acquire
bool searchlive(const dbz_index *ix);
inline bool livehandle(const dbz_index *ix) {
	if (ix == lastlive.ix && lastlive.closes == __atomic_load_n(&handlecloses, __ATOMIC_ACQUIRE))
		return true;
	return searchlive(ix);
}

// The default handle: the index object of the one-index calls.
dbz_index &state();
// Tests only: closes whatever the default handle has open without writing
// anything back and returns it, settings included, to what it is at
// process start.
void resetdefault();

// open.cc: the core of opening and closing, on any index object.
// Opens the index of base file name into s (closed), with the settings s
// holds (wantcore, openhook); rdonly refuses stores whatever the files
// allow. 0, or a negative status: -errno, DBZ_ECORRUPT for a malformed
// .dir; *badconf is set when the configuration was refused (malformed, or
// a read error of the .dir or .pag), which the one-index open reports as
// EDOM.
int openindex(indexstate &s, const char *name, bool rdonly, bool *badconf);
// Writes back what is pending (see dbzflush()); 0 or a negative status.
int writeback(indexstate &s);
// Writes back, closes every stream and releases what s holds; s is closed
// afterwards either way. 0 or the status of the first failure.
int closeindex(indexstate &s);
// The status of a failed system call: -errno, or -EIO when errno says
// nothing.
int syserror();

// config.cc: the .dir text, byte order and slot words.
int readconf(FILE *dir, FILE *pag, dbzparams *params);
// Writes the three lines and, when covered is not negative, the line of
// what the index covers after them (see readcovered()).
int writeconf(FILE *dir, const dbzparams *params, int64_t covered = -1);
// Reads the coverage line that may follow the three lines readconf() has
// just read: "covered <offset> <check>", the check being eight hex digits
// of a hash of the offset's text, so that a line torn by a crash or left
// over from a longer text is not believed. The offset, or -1 when there is
// no such line or it does not check.
int64_t readcovered(FILE *dir);
int64_t readnum(FILE *in, int *error);
void nativeorder(int32_t map[DBZ_NBYTEORDER]);
uint64_t pagtonative(uint64_t stored, const int32_t *filemap,
                     const int32_t *nativemap);
uint64_t nativetopag(uint64_t stored, const int32_t *nativemap,
                     const int32_t *filemap);

// hash.cc: hashing and case folding, under the configuration of s.
void hashinit(indexstate &s);
int64_t keyhash(const char *key, size_t len);
// Offset where the case-insensitive part of key begins, or -1 for none.
ptrdiff_t foldpoint(indexstate &s, const char *key, size_t len);
// Returns dst holding the folded key, or src when nothing is folded.
const char *foldkey(indexstate &s, char *dst, const char *src, size_t len);

// Whether ix is an index object that is open.
inline bool isopen(const indexstate *ix) { return ix != nullptr && ix->files.pag != nullptr; }

// base.cc: the base file's stream.
// At open: opens the base file name for s, or defers its open while it
// cannot be opened. 0, or -errno when the name cannot be kept.
int startbase(indexstate &s, const char *name);
// Opens the base file when its open was deferred: 0, or the status of the
// failed open (-errno), which is tried again at the next call.
int openbase(indexstate &s);
// Every entry that reads the base file, or may make a store that points
// into it, calls this first: 0 when the base file is open, else as
// openbase().
inline int needbase(indexstate &s) { return s.base.file != nullptr ? 0 : openbase(s); }
// Calls the open hook of s, if one is set, with a stream just opened.
void callhook(indexstate &s, FILE *stream);

// core.cc: the in-core table's pages.
// Reserves memory for the first table and its page maps; nothing is read.
// False when the reservation cannot be had: the index then works from the
// .pag.
bool reservetable(indexstate &s);
void releasetable(indexstate &s);
// Reads page of the first table from the .pag through corefile; false on a
// read error, leaving the page to be read again.
bool loadpage(indexstate &s, int64_t page);
// Marks page as holding stores that the next write-back must write.
void markpage(indexstate &s, int64_t page);
// Writes the changed pages back and makes a short .pag one table long.
// -1 when anything failed; what failed stays marked for the next flush.
int writetable(indexstate &s);

// A hash's home position in the first table (its remainder by the table
// size), with the quotient, which the tag is made of, in *quotient. Every
// lookup needs both; a hash has 31 bits, so for a size below 2^32 one
// multiplication by the size's reciprocal, rounded up, gives both exactly,
// where a division would cost tens of cycles.
inline int64_t splithash(indexstate &s, int64_t hash, int64_t *quotient) {
	__extension__ typedef unsigned __int128 wide;
	int64_t size = s.conf.params.tablesize;
	if (size != s.search.divsize) {
		s.search.divsize = size;
		s.search.divmagic = size > 1 && size < (int64_t{1} << 32)
		                 ? UINT64_MAX / static_cast<uint64_t>(size) + 1
		                 : 0;
	}
	if (s.search.divmagic == 0 || hash < 0 || hash >= (int64_t{1} << 32)) {
		*quotient = hash / size;
		return hash % size;
	}
	uint64_t h = static_cast<uint64_t>(hash);
	*quotient = static_cast<int64_t>(static_cast<wide>(s.search.divmagic) * h >> 64);
	return static_cast<int64_t>(static_cast<wide>(s.search.divmagic * h) *
	                                static_cast<uint64_t>(size) >>
	                            64);
}

// Whether the first table is read through a mapping of the .pag rather
// than read into memory whole: a large table, and a run that is not a pass
// over all of it.
bool mappedtable(const indexstate &s);
// Maps the .pag's first table for reading (see pagmap), when it can be;
// after reservetable().
void maptable(indexstate &s);
// Reads slot of the first table (< tablesize) of a page not in memory,
// from the mapping or the .pag; see coreslot().
bool unloadedslot(indexstate &s, int64_t slot, uint64_t *word);

inline bool pageloaded(const indexstate &s, int64_t page) {
	return ((s.core.loaded[page / 64] >> (page % 64)) & 1) != 0;
}

// Reads slot of the first table (< tablesize), in the file's byte order,
// from memory, the mapping or the .pag. False on a read error. Inline:
// every step of every probe comes here, and nearly all find the page in
// memory.
inline bool coreslot(indexstate &s, int64_t slot, uint64_t *word) {
	if (!pageloaded(s, slot / kCorePageSlots))
		return unloadedslot(s, slot, word);
	*word = s.core.table[slot];
	return true;
}

// Makes sure the in-core table holds the page of slot (< tablesize).
inline bool pageready(indexstate &s, int64_t slot) {
	int64_t page = slot / kCorePageSlots;
	return pageloaded(s, page) || loadpage(s, page);
}

// base.cc: reads of the base file, which must be open.
// Reads the n bytes at offset off: 1 when the file holds all of them, 0
// when it ends before them, -1 on a read error (errno set).
int readbase(indexstate &s, int64_t off, char *buf, size_t n);
// Reads the line at off into buf of size bytes, as fgets() would after a
// seek there: up to and including the first newline, at most size - 1
// bytes, then a NUL. The bytes read before the NUL, 0 at the end of the
// file, -1 on a read error or a negative offset.
int64_t readbaseline(indexstate &s, int64_t off, char *buf, size_t size);
// Starts fetching the record at off into the processor's cache, when the
// base file is mapped and holds off; nothing else.
void prefetchbase(const indexstate &s, int64_t off);
// Positioned reads of up to n bytes at off from fd into buf: all n of them,
// or with line set up to and including the first newline. Returns the bytes
// read, fewer at the end of the file, or -1 on a read error.
int64_t preadat(int fd, int64_t off, char *buf, size_t n, bool line);
// Closes the base file (when open) and forgets its mapping: 0, or the
// status of a failed close.
int closebase(indexstate &s);
// The SIGBUS guard that makes reads of a mapping whose file was cut back
// fail instead of ending the process, for every mapping of every index
// object of the process. Each mapping holds the guard from before it is
// made (installguard()) until it is gone (dropguard()); the handler is
// in place while any mapping holds it.
bool installguard();
void dropguard();
// Copies n bytes from a mapping at src (with line set, only up to and
// including the first newline); the bytes copied, or -1 when the mapping
// faulted under the copy. The guard must be held. Any thread may copy.
int64_t guardedcopy(char *dst, const char *src, size_t n, bool line);

// newindex.cc: the configuration a rebuild derives from an old one, and the
// tag layout a tag mask gives.
void rebuildconf(dbzparams *params);
void setlayout(dbzparams *params, int64_t tagmask);
// The configuration dbzcreate() makes of its arguments: 0, or -EINVAL for
// arguments it refuses.
int makeparams(dbzparams *params, int64_t size, int separator, int casechar,
               int64_t tagmask);
// Writes params to a new or truncated name".dir" (with the line of what
// the index covers when covered is not negative), then creates or
// truncates name".pag" empty. 0 or -errno.
int writefiles(const char *name, const dbzparams *params, int64_t covered = -1);
// Reads the configuration of name's .dir: 0, -errno, or DBZ_ECORRUPT.
int readparams(const char *name, dbzparams *params);

// probe.cc: the probe sequence and the key records.
// Fills k for the key of len bytes, as a lookup takes it: the first n
// (at most kMaxLookupKey) bytes are kept and compared; with fold set they
// are folded, else they are taken as folded already. The n folded bytes
// are hashed with fold set, otherwise all len bytes of key.
void makekey(indexstate &s, keyrec &k, const char *key, size_t len, size_t n,
             bool fold);
// The announcement of the key of n bytes (n at most kMaxLookupKey) as the
// caller has it (raw set) or folded (raw clear), taken from the ring; nullptr
// when the key is not announced.
const keyrec *takeannounced(indexstate &s, const char *key, size_t n, bool raw);
// The record of that key, from the ring of announcements or made afresh in
// s.hints.scratch.
const keyrec &lookupkey(indexstate &s, const char *key, size_t n, bool raw);
// Sets probe p up for the key of record k.
void initprobe(const indexstate &s, probestate &p, const keyrec &k);
// One step of probe p: examines its next slot. Returns 1 with the slot's
// stored form minus one (tag bits included) in *raw, 0 at an empty slot,
// -1 on a .pag I/O error (p.failed set, errno as the read left it).
int probestep(indexstate &s, probestate &p, uint64_t *raw);
// The value that a slot's raw content gives a key with keytag, or -1 when
// it carries another key's tag.
int64_t candidate(const indexstate &s, uint64_t raw, int64_t keytag);
// An announcement this many announcements old has had time to bring its
// home slot into the cache; the next one looks at that slot and starts
// fetching its first candidate's record, which the lookup will confirm.
inline constexpr int kSecondStage = 2;
void prefetchcandidate(indexstate &s, const keyrec &k);
// The shared probe's next candidate value, or -1 at its end.
int64_t nextslot(indexstate &s);
// Reads slot's stored form, in native order, from the in-core table or the
// .pag. False on an I/O error.
bool fetchslot(indexstate &s, int64_t slot, uint64_t *word);
// Confirms candidate v for key record k against the base file: 1 a match,
// 0 none, DBZ_ECORRUPT when the file does not hold the record in full, or
// -errno on a read error. The base file must be open.
int confirm(indexstate &s, int64_t v, const keyrec &k);
// Looks key record k up: 0 with the value in s.search.found, DBZ_NOTFOUND
// (the probe left for a store), or a negative status. The base file must
// be open.
int find(indexstate &s, const keyrec &k);
// As find(), confirming the candidates from their lines, read into line
// (size bytes) as readbaseline() reads them; *lineread tells whether line
// holds the hit's.
int findline(indexstate &s, const keyrec &k, char *line, size_t size, bool *lineread);
// Looks the key of len bytes (above 0) up, opening a deferred base file
// first: as find(). With fold set the key is taken as dbzlookup() takes
// it, cut to kMaxLookupKey bytes and folded; otherwise as dbzfind() does,
// folded already, compared on its first kMaxLookupKey bytes and hashed
// whole. With line set, as findline().
int lookup(indexstate &s, const char *key, size_t len, bool fold, char *line = nullptr,
           size_t size = 0, bool *lineread = nullptr);
// Announces a coming lookup of the key of len bytes (above 0), as
// dbzprefetch() does.
void announce(indexstate &s, const char *key, size_t len);

// store.cc: stores.
// Stores value under the key of len bytes, folded first with fold set
// (else folded already), opening a deferred base file first: 0, or the
// negative status that refused or failed it.
int put(indexstate &s, const char *key, size_t len, int64_t value, bool fold);
// Byte offset of slot in the .pag, or -1 when it is not representable.
int64_t slotoffset(int64_t slot);

}  // namespace dbz

// The object behind a handle of the interface. The default handle is one
// too (see state()).
struct dbz_index final : dbz::indexstate {};

#endif  // DBZ_INTERNAL_H_
