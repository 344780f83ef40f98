// SPDX-License-Identifier: MIT
/* dbz.h: the public C interface of the dbz index.
 *
 * dbz is a hashed, open-addressing on-disk index from keys to 8-byte
 * values. An index under the base name B lives in three files: B itself
 * (the base file, the application's, whose records begin with the keys),
 * B".dir" (the configuration, as text) and B".pag" (a table of 8-byte
 * slots). The values are offsets into the base file, where every
 * candidate is confirmed.
 *
 * The interface comes twice: the handle calls (the dbz_ names) work on an
 * index object the caller holds; the one-index calls (the names without
 * an underscore) work on the library's default handle, with the behaviour
 * and errno of the dbz interface they come from.
 *
 * Conventions of the handle calls:
 *
 *  (H1) Any number of handles may be open at once, on different indexes or
 *       on the same one: read-only ones beside at most one writable one
 *       (a second in one process is refused with DBZ_EBUSY), whose stores
 *       a reader sees once the writer has synced and the reader has
 *       opened the index again.
 *  (H2) A handle is used by one thread at a time; different handles, the
 *       default one among them, may be used by different threads at once.
 *  (H3) Calls return a status: 0 for success, DBZ_NOTFOUND for a key that
 *       is not there, or a negative status: -errno for a failed system call,
 *       DBZ_ECORRUPT when the files contradict the format or each other, or
 *       another DBZ_E code below; dbz_strerror() describes each. errno is
 *       left as the system calls left it.
 *
 * Conventions of the one-index calls:
 *
 *  (1) Opening the default handle while it is open fails. The calls are
 *      neither thread-safe nor reentrant (not even from the open hook).
 *  (2) Calls that return int return 0 (or a non-negative value) on success
 *      and -1 on failure. Lookups return a dbzitem, { NULL, 0 } for "not
 *      found" and "failed" alike.
 *  (3) The index sets errno itself in five cases: dbzopen() sets 0 when an
 *      index is already open and EDOM when the .dir is malformed (so do the
 *      calls that create an index and open it); dbzreadline() and
 *      dbzsetcovered() set EINVAL for what they refuse; a probe whose next
 *      slot lies beyond the largest file offset fails with EOVERFLOW.
 *      Otherwise errno is as the failing C library call left it, and
 *      unchanged by a refusal.
 *
 * Conventions of both:
 *
 *  (4) Keys are byte strings; a key that ends in a NUL byte matches a base
 *      file record that continues with NUL or the index's separator after
 *      the key, any other key matches a record that begins with it.
 *      Values are 8 bytes: an int64_t in native byte order.
 *  (5) The value a hit of dbzfind() or dbzlookup() points to belongs to the
 *      default handle and is valid until its next lookup; dbz_get() copies
 *      the value out.
 *  (6) The index prints nothing. Nothing is written back when the process
 *      ends: stores made in memory are kept by a sync or a close.
 *  (7) Not supported: concurrent writers of one index, file locking, keys
 *      longer than DBZ_MAXSTOREKEY bytes in a store.
 *  (8) The inspection calls only read: walks keep their state in records of
 *      the caller's, and never disturb the probe a missed lookup leaves for
 *      the next store, nor the value a hit returned.
 */
#ifndef DBZ_DBZ_H_
#define DBZ_DBZ_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(DBZ_COMPILE_LIBRARY)
#define DBZ_EXPORT __attribute__((visibility("default")))
#else
#define DBZ_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A key or a value: an address and a byte count. { NULL, 0 } is "no result". */
typedef struct {
	char *ptr;
	int32_t dsize;
} dbzitem;

/* Key limits: a lookup uses at most the first DBZ_MAXLOOKUPKEY bytes of a
 * key; a store refuses a key longer than DBZ_MAXSTOREKEY bytes. */
#define DBZ_MAXLOOKUPKEY 255
#define DBZ_MAXSTOREKEY 254

/* Number of usage periods kept in the .dir: the current one and ten older. */
#define DBZ_NPERIODS 11
/* Number of entries of a byte-order map: one per byte of a slot. */
#define DBZ_NBYTEORDER 8

/* The configuration of an index, as its .dir records it. */
typedef struct {
	int32_t legacy;                    /* empty .dir beside a non-empty .pag */
	int64_t tablesize;                 /* slots in one table of the .pag */
	int64_t usage[DBZ_NPERIODS];       /* stores per period, [0] current */
	int32_t slotwidth;                 /* bytes per slot; always 8 */
	int32_t byteorder[DBZ_NBYTEORDER]; /* [i]: slot position of the byte of
	                                      significance 7 - i */
	char casemode;                     /* '0' none, '=' all, 'C' from '@' */
	char separator;                    /* byte after a key in a base record */
	int64_t tagflag;                   /* tag-enable bit, before tagpos */
	int64_t tagspan;                   /* tag field mask, before tagpos */
	int32_t tagpos;                    /* shift of tagflag and tagspan */
	int64_t untagged[DBZ_NPERIODS];    /* stores made without a tag */
} dbzparams;

/* Receives every stream the index opens, right after it is opened. */
typedef void (*dbzhook)(FILE *);

/* Called with its argument before a store writes its slot to the .pag at
 * once (without the in-core table, with write-through, or beyond the first
 * table), so that the base file's writer makes the record durable first and
 * the .pag on disk never points past the base file. A result other than 0
 * refuses the store. */
typedef int (*dbzslothook)(void *arg);

/* Opening, flushing and closing. */

/* Opens the index of base file name: name".dir", name".pag" and the base
 * file itself (deferred when it does not exist yet). 0 on success; -1 with
 * errno 0 if an index is open, EDOM if the .dir is malformed, otherwise as
 * the failing open left it. */
DBZ_EXPORT int dbzopen(const char *name);
DBZ_EXPORT int dbmopen(const char *name);

/* Writes pending changes back and makes them durable, in this order: the
 * in-core table's changed pages, a sync of the .pag, then the .dir and a
 * sync of it; the .dir is not written when the table's write-back failed.
 * 0 when nothing was pending or all was written; -1 if no index is open or
 * a write or sync failed (the index stays open, the changes pending). */
DBZ_EXPORT int dbzflush(void);

/* Flushes and closes the index. -1 if no index was open or a write or close
 * failed; the index is closed either way. */
DBZ_EXPORT int dbzdone(void);
DBZ_EXPORT int dbmdone(void);

/* Forgets pending changes: the next flush or close writes nothing unless a
 * later store is made. -1 if no index is open. */
DBZ_EXPORT int dbzdiscard(void);

/* What the index covers: the offset of the base file before which every
 * record its writer meant to index is in the index, as the .dir records
 * it; -1 if no index is open or the .dir records none. */
DBZ_EXPORT int64_t dbzcovered(void);

/* Records that the index covers the base file up to offset, once those
 * records are synced and stored. The next flush writes it to the .dir after
 * the table's pages are synced, and not when their write-back fails. 0, or
 * -1 (errno EINVAL) if no index is open, it is read-only or offset is
 * negative. */
DBZ_EXPORT int dbzsetcovered(int64_t offset);

/* Settings; each returns the previous value and may be called any time.
 * dbzsetincore(): 0 reads and writes every slot in the .pag; 1 holds the
 * first table's pages in memory as probes reach them (of a table of 128 MiB
 * or more only those stores change, the rest read through a mapping);
 * DBZ_INCORE_ALL holds every page reached, for a pass over the table. */
#define DBZ_INCORE_ALL 2
DBZ_EXPORT int dbzsetincore(int wantcore);          /* at the next open */
DBZ_EXPORT int dbzsetwritethrough(int writethru);   /* at once */
DBZ_EXPORT int dbzsetdebug(int level);              /* no effect; -1 */
DBZ_EXPORT dbzhook dbzsetopenhook(dbzhook hook);    /* at once */
DBZ_EXPORT dbzslothook dbzsetslothook(dbzslothook hook, void *arg); /* at once */

/* Lookup. */

/* Looks key up as given (already case-folded). A hit returns the address of
 * the found int64_t and 8; a miss or a failure returns { NULL, 0 }. */
DBZ_EXPORT dbzitem dbzfind(dbzitem key);
DBZ_EXPORT dbzitem dbmfind(dbzitem key);

/* As dbzfind(), but folds the key's case first and uses at most its first
 * 255 bytes. */
DBZ_EXPORT dbzitem dbzlookup(dbzitem key);

/* Announces a coming dbzlookup(key): starts fetching its home slot into
 * the cache and keeps its hash for the lookup (the last 16 are kept).
 * Results are unchanged; keys announced a few lookups ahead have their
 * memory latency overlap. */
DBZ_EXPORT void dbzprefetch(dbzitem key);

/* Reads the base file's line at offset into buf as fgets(buf, size, ...)
 * would after a seek there: the bytes read, 0 at or beyond the end of the
 * file; -1 if no index is open, for a negative offset or a size of 0 (errno
 * EINVAL), or when the base file cannot be opened or read. Lines appended
 * since the open are read too. */
DBZ_EXPORT int64_t dbzreadline(int64_t offset, char *buf, size_t size);

/* Store. */

/* Stores value (8 bytes) under key (already folded, at most 254 bytes) in
 * the first empty slot of the key's probe; an earlier entry of the same key
 * is not replaced. 0 on success, -1 when refused or failed. */
DBZ_EXPORT int dbzput(dbzitem key, dbzitem value);
DBZ_EXPORT int dbmput(dbzitem key, dbzitem value);

/* As dbzput(), but folds the key's case first. */
DBZ_EXPORT int dbzstore(dbzitem key, dbzitem value);

/* Creating and rebuilding. */

/* Creates an empty index for base name and opens it. size 0 keeps the
 * default table size; separator is the base file's field separator;
 * casechar is one of 0 '0' 'B' (no folding), '=' 'b' (fold all), 'C' '?'
 * (fold from the first '@'); tagmask 0 keeps the default tag layout, 1 has
 * no tags, otherwise it is the tag field's bits in place. 0 or -1. */
DBZ_EXPORT int dbzcreate(const char *name, int64_t size, int separator,
                         int casechar, int64_t tagmask);

/* Creates an empty index for name, configured from the statistics of the
 * index of oldname (which may be name itself), and opens it. 0 or -1. */
DBZ_EXPORT int dbzrebuild(const char *name, const char *oldname);

/* Creates an empty index for name with the configuration *params, its
 * usage counts included (legacy is ignored), and opens it. 0, or -1 (errno
 * EDOM when the open finds the configuration unusable). */
DBZ_EXPORT int dbzcreatefrom(const char *name, const dbzparams *params);
/* Changes *params, an index's configuration, into the one that
 * dbzrebuild() derives from it: a new period of the statistics, the table
 * size and the tag layout. */
DBZ_EXPORT void dbzrebuildconf(dbzparams *params);

/* A table size for the expected number of entries (about 1.5 times it). */
DBZ_EXPORT int64_t dbzpicksize(int64_t expected);

/* A tag mask for dbzcreate() that leaves room for values up to largest. */
DBZ_EXPORT int32_t dbzpicktagmask(int32_t largest);

/* A tag mask for dbzcreate() for a base file of largest bytes with room to
 * grow 16-fold: the field from bit 32 (or the bit above 16 * largest, if
 * higher) to bit 61, enabled by bit 62. 1 (no tags) when largest is
 * negative or 2^57 or more. */
DBZ_EXPORT int64_t dbzpicktagmask64(int64_t largest);

/* The largest v such that every value from 0 to v can be stored under the
 * tag layout of *params (INT64_MAX without tags). A base file past it has
 * outgrown the layout: the stores of its new records are refused. */
DBZ_EXPORT int64_t dbzmaxvalue(const dbzparams *params);

/* Fits *params (as dbzrebuildconf() leaves it) to a base file of largest
 * bytes holding entries records: at least dbzpicksize(entries) slots, and
 * the layout of dbzpicktagmask64(largest) when the present one cannot tag
 * 16 times largest. A negative argument leaves its part alone. 1 when
 * anything changed, else 0. */
DBZ_EXPORT int dbzfitconf(dbzparams *params, int64_t entries, int64_t largest);

/* As dbzrebuild(), with the new configuration fitted by dbzfitconf() to a
 * base file of largest bytes holding entries records. 0 or -1. */
DBZ_EXPORT int dbzrebuildfor(const char *name, const char *oldname,
                             int64_t entries, int64_t largest);

/* name followed by suffix in storage from malloc(), or NULL. */
DBZ_EXPORT char *joinpath(const char *name, const char *suffix);

/* Keys of message IDs. */

/* The key of the message ID at id, len bytes that a NUL follows (id[len]
 * must be 0): the ID and its NUL, cut to DBZ_MAXLOOKUPKEY bytes. The key
 * refers to id itself. A key of more than DBZ_MAXSTOREKEY bytes (an ID of
 * DBZ_MAXSTOREKEY bytes or more) can be looked up but not stored. */
DBZ_EXPORT dbzitem dbzidkey(const char *id, size_t len);

/* Inspection: read-only views of the open index, for tools that report on
 * or verify it. */

/* What describes the open index. */
typedef struct {
	dbzparams params;    /* its configuration, with the counts so far */
	uint64_t tagfield;   /* the tag field's bits in place */
	uint64_t tagenable;  /* the tag-enable bit in place */
	int32_t sameorder;   /* the .pag is in this machine's byte order */
	int32_t incore;      /* the first table is held in memory */
	int32_t readonly;    /* stores are refused */
	int64_t stored;      /* stores made since the index was opened */
	int64_t spilled;     /* of them, those that went beyond the first
	                        table: the table is too full for its keys */
} dbzinfo;

/* Copies the description of the open index to *info. 0, or -1 if no index
 * is open. */
DBZ_EXPORT int dbzgetinfo(dbzinfo *info);

/* A slot in use, as the walks below return it. */
typedef struct {
	int64_t slot;        /* absolute: table number * tablesize + position */
	int64_t value;       /* the value, as a lookup would return it */
	uint64_t tag;        /* the tag field's bits in place; 0 when untagged */
	int32_t tagged;      /* stored with a tag */
	int32_t candidate;   /* probe walks: the lookup of the walk's key would
	                        confirm this value against the base file */
} dbzslot;

/* A walk over all slots of the open index, front to back. The members are
 * the walk's own; only end is meant to be read. */
#define DBZ_WALKSLOTS 4096
typedef struct {
	int64_t end;         /* one past the last slot the walk reads */
	int64_t next;        /* the slot to read next */
	int64_t from, to;    /* slots [from, to) are in buf */
	uint64_t buf[DBZ_WALKSLOTS];
} dbzslotwalk;

/* Starts a walk over the slots that the .pag holds now (and the whole first
 * table when it is held in memory). 0, or -1 if no index is open or the
 * .pag's size cannot be learnt. */
DBZ_EXPORT int dbzwalkstart(dbzslotwalk *walk);

/* Reads the next slot in use into *slot: 1 for a slot, 0 at the end of the
 * walk, -1 on a read error (errno set). Empty slots, holes of a sparse .pag
 * among them, are passed over. */
DBZ_EXPORT int dbzwalknext(dbzslotwalk *walk, dbzslot *slot);

/* A walk along the probe of one key. Opaque. */
typedef struct {
	int64_t opaque[8];
} dbzprobewalk;

/* Starts the walk along the probe that dbzlookup(key) makes. 0, or -1 if no
 * index is open or the key is empty. */
DBZ_EXPORT int dbzprobestart(dbzprobewalk *walk, dbzitem key);

/* Reads the next slot of the probe into *slot, whether or not it is a
 * candidate for the key: 1 for a slot in use, 0 when the probe has ended at
 * an empty slot, -1 on a read error of the .pag. */
DBZ_EXPORT int dbzprobenext(dbzprobewalk *walk, dbzslot *slot);

/* Confirms the candidate value for key (as dbzlookup() takes it) the way a
 * lookup does: 1 when the base file record at value matches the key, 0
 * when it does not, -1 when it cannot be read in full (an offset outside
 * the file, a read error) or no index is open. */
DBZ_EXPORT int dbzconfirm(dbzitem key, int64_t value);

/* Where slot lies on the probe of key (as dbzlookup() takes it): the number
 * of slots that probe examines up to and including slot, or 0 when it never
 * examines it. -1 if no index is open or the key is empty. */
DBZ_EXPORT int64_t dbzprobeplace(dbzitem key, int64_t slot);

/* The tag that key (as dbzlookup() takes it) carries in the open index, in
 * place: a tagged value is a candidate for key when its tag equals this. */
DBZ_EXPORT uint64_t dbzkeytag(dbzitem key);

/* The .pag's layout, for the commands that size or sample it: they never
 * compute with the slot width themselves. */

/* The table size an index gets when none is asked for. */
#define DBZ_DEFAULTSIZE 300007

/* The bytes of a table of slots slots, and the slots (whole ones) of a .pag
 * of bytes bytes. */
DBZ_EXPORT int64_t dbztablebytes(int64_t slots);
DBZ_EXPORT int64_t dbzpagslots(int64_t bytes);

/* Samples the occupancy of slots [from, to) of the .pag open at fd: places
 * runs of run slots spread evenly over them, or all of them when that is
 * fewer. Adds the slots sampled to *sampled and those in use to *inuse;
 * slots beyond the file's end read as empty. 0, or -1 with errno set on a
 * read error. */
DBZ_EXPORT int dbzsampleslots(int fd, int64_t from, int64_t to, int64_t places,
                              int64_t run, int64_t *sampled, int64_t *inuse);

/* Tells whether the .pag of base holds an entry (a slot in use), reading up
 * to the first one: 1 when it does, 0 when it holds none or there is no
 * .pag, -1 with errno set when it cannot be read. */
DBZ_EXPORT int dbzholdsentries(const char *base);
/* Handles: any number of indexes at once (conventions H1 to H3). */

typedef struct dbz_index dbz_index;  /* opaque */

/* Flags of dbz_open() and dbz_create(). */
#define DBZ_RDONLY   0x1  /* refuse stores, open the files for reading */
#define DBZ_NOCORE   0x2  /* read every slot from the .pag: no in-core table */
#define DBZ_COREALL  0x4  /* hold every page of the first table that a probe
                             reaches in memory: for a pass over the whole
                             table (as dbzsetincore(DBZ_INCORE_ALL)) */
#define DBZ_REPLACE  0x8  /* dbz_create() only: empty an index that holds
                             entries */

/* Statuses besides 0 and -errno. */
#define DBZ_NOTFOUND 1         /* dbz_get: no such key */
#define DBZ_ECORRUPT (-1000)   /* the files contradict the format or each
                                  other */
#define DBZ_ERDONLY  (-1001)   /* a store into a read-only index */
#define DBZ_EKEYLEN  (-1002)   /* an empty key, or one too long to store */
#define DBZ_EVALUE   (-1003)   /* a value the index's tag layout cannot
                                  hold (see dbzmaxvalue()) */
#define DBZ_EBUSY    (-1004)   /* the index is written through another
                                  handle of this process */
#define DBZ_ENOTFILE (-1005)   /* the .dir, .pag or base file is a FIFO or
                                  a socket, whose open could block */

/* Opens the index of base file name (name".dir", name".pag" and the base
 * file, whose open is deferred while it does not exist) into a new handle
 * in *ix. Without DBZ_RDONLY, an index whose .dir or .pag cannot be written
 * is opened read-only, as dbzopen() does. The first table is held in
 * memory unless flags say otherwise. 0, -errno (-ENOENT when the .dir or
 * .pag is missing, -EACCES when it cannot be read), DBZ_ECORRUPT for a
 * malformed .dir, -EINVAL for unknown flags. *ix is set only on success. */
DBZ_EXPORT int dbz_open(const char *name, int flags, dbz_index **ix);

/* Creates an empty index for name with the configuration *params (as
 * dbzcreatefrom(), but its .dir records that the index covers none of the
 * base file: dbz_covered() is 0) and opens it into *ix, as dbz_open()
 * does. */
DBZ_EXPORT int dbz_create(const char *name, const dbzparams *params,
                          int flags, dbz_index **ix);

/* Looks key (len bytes, as dbzlookup() takes it: folded here, at most its
 * first 255 bytes used) up: 0 with its value in *value, DBZ_NOTFOUND, or a
 * negative status: -errno when the base file cannot be opened or read or
 * the .pag cannot be read, DBZ_ECORRUPT when the key was not found and a
 * candidate value of its probe lies outside the base file, DBZ_EKEYLEN for
 * an empty key. A miss leaves its probe for a dbz_put() of the key. */
DBZ_EXPORT int dbz_get(dbz_index *ix, const void *key, size_t len,
                       int64_t *value);

/* As dbz_get(), and on a hit also reads the base file's line at the value
 * into buf as dbz_readline() does, from the read that confirmed the key:
 * one read of the base file where a lookup and a line read take two. A hit
 * whose line cannot be read returns 0 with buf empty and errno set; on any
 * other status buf holds nothing of use. */
DBZ_EXPORT int dbz_getline(dbz_index *ix, const void *key, size_t len,
                           int64_t *value, char *buf, size_t size);

/* Stores value under key (as dbzstore() takes it: folded here, at most
 * DBZ_MAXSTOREKEY bytes) in the first empty slot of its probe; an earlier
 * entry of the same key is not replaced. 0, DBZ_ERDONLY, DBZ_EKEYLEN,
 * DBZ_EVALUE, or -errno when the base file cannot be opened or a slot
 * cannot be read or written. */
DBZ_EXPORT int dbz_put(dbz_index *ix, const void *key, size_t len,
                       int64_t value);

/* The ordered checkpoint of dbzflush(): the table's changed pages, a sync
 * of the .pag, the .dir and a sync of it. 0 or -errno; what failed stays
 * pending. */
DBZ_EXPORT int dbz_sync(dbz_index *ix);

/* Syncs, then closes the files and frees the handle; the handle is gone
 * either way. 0 or the status of the first failure. */
DBZ_EXPORT int dbz_close(dbz_index *ix);

/* Forgets pending changes, as dbzdiscard(). 0. */
DBZ_EXPORT int dbz_discard(dbz_index *ix);

/* A description of status: a constant string, never NULL. */
DBZ_EXPORT const char *dbz_strerror(int status);

/* Announces a coming dbz_get() of key, as dbzprefetch() does. */
DBZ_EXPORT void dbz_prefetch(dbz_index *ix, const void *key, size_t len);

/* As dbzreadline(): the bytes read, 0 at the end of the file, or a
 * negative status (-EINVAL for a negative offset or a size of 0). */
DBZ_EXPORT int64_t dbz_readline(dbz_index *ix, int64_t offset, char *buf,
                                size_t size);

/* As dbzcovered() and dbzsetcovered(); dbz_setcovered() returns 0,
 * DBZ_ERDONLY, or -EINVAL for a negative offset. */
DBZ_EXPORT int64_t dbz_covered(dbz_index *ix);
DBZ_EXPORT int dbz_setcovered(dbz_index *ix, int64_t offset);

/* As dbzsetslothook(), for the handle's stores: a refused store returns
 * the status of errno as the hook left it. The previous hook, or NULL. */
DBZ_EXPORT dbzslothook dbz_setslothook(dbz_index *ix, dbzslothook hook, void *arg);

/* The descriptor of one of the handle's files, for fstat() and the like
 * (not for reading or writing them): DBZ_FILE_DIR, DBZ_FILE_PAG or
 * DBZ_FILE_BASE. -EBADF for a base file whose open is still deferred. */
#define DBZ_FILE_DIR  0
#define DBZ_FILE_PAG  1
#define DBZ_FILE_BASE 2
DBZ_EXPORT int dbz_fileno(dbz_index *ix, int which);

/* The configuration that dbzcreate() makes of its arguments, in *params.
 * 0, or -EINVAL for the arguments dbzcreate() refuses. */
DBZ_EXPORT int dbz_params(dbzparams *params, int64_t size, int separator,
                          int casechar, int64_t tagmask);

/* Reads the configuration of the index of name (its .dir) into *params,
 * as dbzrebuild() reads the old one. 0, -errno, or DBZ_ECORRUPT. */
DBZ_EXPORT int dbz_readparams(const char *name, dbzparams *params);

/* The inspection calls on a handle; results as their one-index forms. */
DBZ_EXPORT int dbz_info(dbz_index *ix, dbzinfo *info);
DBZ_EXPORT int dbz_walkstart(dbz_index *ix, dbzslotwalk *walk);
DBZ_EXPORT int dbz_walknext(dbz_index *ix, dbzslotwalk *walk, dbzslot *slot);
DBZ_EXPORT int dbz_probestart(dbz_index *ix, dbzprobewalk *walk,
                              const void *key, size_t len);
DBZ_EXPORT int dbz_probenext(dbz_index *ix, dbzprobewalk *walk,
                             dbzslot *slot);
DBZ_EXPORT int dbz_confirm(dbz_index *ix, const void *key, size_t len,
                           int64_t value);
DBZ_EXPORT int64_t dbz_probeplace(dbz_index *ix, const void *key, size_t len,
                                  int64_t slot);
DBZ_EXPORT uint64_t dbz_keytag(dbz_index *ix, const void *key, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* DBZ_DBZ_H_ */
