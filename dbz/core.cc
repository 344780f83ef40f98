// SPDX-License-Identifier: MIT
// core.cc: the in-core first table. Its memory is reserved at open and
// filled a page at a time, when a probe first reaches the page; the flush
// writes back only the pages changed since their last write-back. A run
// thus costs what it touches, however large the table.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

constexpr int64_t kBitsPerWord = 64;
// One bit of the summary covers a word of the change map: 4096 pages.
constexpr int64_t kSummaryPages = kBitsPerWord * kBitsPerWord;
// Pages written back with one write call at most (256 MiB).
constexpr int64_t kMaxRunPages = 65536;

bool testbit(const uint64_t *map, int64_t bit) {
	return (map[bit / kBitsPerWord] >> (bit % kBitsPerWord)) & 1;
}

void setbit(uint64_t *map, int64_t bit) {
	map[bit / kBitsPerWord] |= uint64_t{1} << (bit % kBitsPerWord);
}

// Rounds n up to a multiple of align (a power of two), or 0 on overflow.
size_t roundup(size_t n, size_t align) {
	size_t r;
	if (__builtin_add_overflow(n, align - 1, &r))
		return 0;
	return r & ~(align - 1);
}

// Writes len bytes at offset off, through short writes and interruptions.
bool pwriteall(int fd, const char *buf, size_t len, off_t off) {
	while (len > 0) {
		ssize_t w = pwrite(fd, buf, len, off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		buf += w;
		len -= static_cast<size_t>(w);
		off += w;
	}
	return true;
}

// The first page at or after from that is marked changed, or -1. The
// summary skips 4096 unmarked pages a bit, so a flush of a few changes in
// a huge table reads little of the map.
int64_t nextchanged(const indexstate &s, int64_t from) {
	int64_t pages = s.core.pages;
	while (from < pages) {
		int64_t word = from / kBitsPerWord;
		uint64_t sum = s.core.summary[word / kBitsPerWord] >> (word % kBitsPerWord);
		if (sum == 0) {
			from = (word / kBitsPerWord + 1) * kSummaryPages;
			continue;
		}
		int64_t marked = word + __builtin_ctzll(sum);
		if (marked > word)
			from = marked * kBitsPerWord;
		uint64_t bits = s.core.changed[marked] >> (from % kBitsPerWord);
		if (bits != 0)
			return from + __builtin_ctzll(bits);
		from = (marked + 1) * kBitsPerWord;
	}
	return -1;
}

void clearchanged(indexstate &s, int64_t page) {
	int64_t word = page / kBitsPerWord;
	s.core.changed[word] &= ~(uint64_t{1} << (page % kBitsPerWord));
	if (s.core.changed[word] == 0)
		s.core.summary[word / kBitsPerWord] &=
		    ~(uint64_t{1} << (word % kBitsPerWord));
	s.core.pending--;
}

// Gives the memory of every page back, clean ones only being held: they
// are read again when a probe next reaches them. Linux fills discarded
// private anonymous memory with zeros, which also clears the load map.
void releasepages(indexstate &s) {
#if defined(__linux__) && defined(MADV_DONTNEED)
	if (madvise(s.core.table, s.core.tablebytes, MADV_DONTNEED) == 0 &&
	    madvise(s.core.loaded, s.core.mapbytes - s.core.tablebytes,
	            MADV_DONTNEED) == 0)
		s.core.resident = 0;
#else
	(void)s;
#endif
}

}  // namespace

bool reservetable(indexstate &s) {
	// The table's byte count must be a file offset.
	int64_t size = s.conf.params.tablesize;
	if (size > INT64_MAX / kSlotBytes)
		return false;
	int64_t pages = (size + kCorePageSlots - 1) / kCorePageSlots;
	int64_t words = (pages + kBitsPerWord - 1) / kBitsPerWord;
	int64_t sumwords = (words + kBitsPerWord - 1) / kBitsPerWord;
	long sys = sysconf(_SC_PAGESIZE);
	size_t align = sys > kCorePageBytes ? static_cast<size_t>(sys)
	                                    : static_cast<size_t>(kCorePageBytes);
	size_t table = roundup(static_cast<size_t>(pages) * kCorePageBytes, align);
	size_t loaded = roundup(static_cast<size_t>(words) * 8, align);
	size_t changed = roundup(static_cast<size_t>(words) * 8, align);
	size_t summary = roundup(static_cast<size_t>(sumwords) * 8, align);
	size_t total;
	if (table == 0 || loaded == 0 || summary == 0 ||
	    __builtin_add_overflow(table, loaded, &total) ||
	    __builtin_add_overflow(total, changed, &total) ||
	    __builtin_add_overflow(total, summary, &total))
		return false;
	// Address space only: no swap is reserved, and pages take memory when
	// first written, so an untouched table costs nothing.
	void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE,
	               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (m == MAP_FAILED)
		return false;
	// A table read into memory whole takes probes at random all over it:
	// with 2 MiB pages, one TLB entry covers what 512 small ones would. A
	// mapped table holds only the pages stores change, a few of each 2 MiB,
	// and a huge page would have the kernel zero 2 MiB for each of them.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
	if (!mappedtable(s))
		madvise(m, table, MADV_HUGEPAGE);
#endif
	char *base = static_cast<char *>(m);
	s.core.table = reinterpret_cast<uint64_t *>(base);
	s.core.loaded = reinterpret_cast<uint64_t *>(base + table);
	s.core.changed = reinterpret_cast<uint64_t *>(base + table + loaded);
	s.core.summary =
	    reinterpret_cast<uint64_t *>(base + table + loaded + changed);
	s.core.pages = pages;
	s.core.resident = 0;
	s.core.pending = 0;
	s.core.tablebytes = table;
	s.core.mapbytes = total;
	return true;
}

bool mappedtable(const indexstate &s) {
	int64_t from = s.opts.mapbytes > 0 ? s.opts.mapbytes : kMapTableBytes;
	return s.opts.wantcore != DBZ_INCORE_ALL && s.conf.params.tablesize >= from / kSlotBytes;
}

void maptable(indexstate &s) {
	struct stat st;
	int fd = fileno(s.core.file);
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return;
	int64_t slots = st.st_size / kSlotBytes;
	if (slots > s.conf.params.tablesize)
		slots = s.conf.params.tablesize;
	if (slots <= 0 || static_cast<uint64_t>(slots) > SIZE_MAX / kSlotBytes ||
	    !installguard())
		return;
	size_t bytes = static_cast<size_t>(slots) * kSlotBytes;
	void *m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED) {
		dropguard();
		return;
	}
	// Lookups touch the table at random: a fault, and the read of a page
	// a store changes, read that page only, not the megabytes around it
	// that a disk's readahead would bring in.
	madvise(m, bytes, MADV_RANDOM);
	posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
	s.core.pagmap = static_cast<const uint64_t *>(m);
	s.core.pagmapslots = slots;
}

bool unloadedslot(indexstate &s, int64_t slot, uint64_t *word) {
	// A fault means the .pag was cut back under the mapping: the page is
	// then read as the file now holds it.
	if (slot < s.core.pagmapslots &&
	    guardedcopy(reinterpret_cast<char *>(word),
	                reinterpret_cast<const char *>(s.core.pagmap + slot), kSlotBytes,
	                false) == kSlotBytes)
		return true;
	if (!loadpage(s, slot / kCorePageSlots))
		return false;
	*word = s.core.table[slot];
	return true;
}

void releasetable(indexstate &s) {
	if (s.core.pagmap != nullptr) {
		munmap(const_cast<uint64_t *>(s.core.pagmap),
		       static_cast<size_t>(s.core.pagmapslots) * kSlotBytes);
		s.core.pagmap = nullptr;
		s.core.pagmapslots = 0;
		dropguard();
	}
	if (s.core.table != nullptr)
		munmap(s.core.table, s.core.mapbytes);
	s.core.table = nullptr;
	s.core.loaded = s.core.changed = s.core.summary = nullptr;
	s.core.pages = s.core.resident = s.core.pending = 0;
	s.core.tablebytes = s.core.mapbytes = 0;
}

bool loadpage(indexstate &s, int64_t page) {
	int64_t first = page * kCorePageSlots;
	int64_t slots = s.conf.params.tablesize - first;
	if (slots > kCorePageSlots)
		slots = kCorePageSlots;
	size_t want = static_cast<size_t>(slots) * kSlotBytes;
	char *dst = reinterpret_cast<char *>(s.core.table + first);
	int64_t r = preadat(fileno(s.core.file), first * kSlotBytes, dst, want, false);
	if (r < 0) {
		// Not marked: the next probe reads it again. What the failed read
		// put there is cleared, so that a page not read holds zeros.
		memset(dst, 0, want);
		return false;
	}
	size_t got = static_cast<size_t>(r);
	// Slots past the end of the .pag, a partial one among them, are empty.
	// A page not read yet holds zeros (fresh anonymous memory, or memory
	// releasepages() gave back): only a partial slot needs clearing, and
	// the pages of a .pag that ends before them are not written at all.
	size_t whole = got / kSlotBytes * kSlotBytes;
	memset(dst + whole, 0, got - whole);
	setbit(s.core.loaded, page);
	s.core.resident++;
	return true;
}

void markpage(indexstate &s, int64_t page) {
	if (testbit(s.core.changed, page))
		return;
	setbit(s.core.changed, page);
	setbit(s.core.summary, page / kBitsPerWord);
	s.core.pending++;
}

int writetable(indexstate &s) {
	int fd = fileno(s.core.file);
	int64_t tablebytes = s.conf.params.tablesize * kSlotBytes;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	int result = 0;
	bool extend = st.st_size < tablebytes;
	// The page that holds the end of a short .pag is written whole, so
	// that a partial slot there becomes the slot the table holds.
	if (extend && st.st_size % kCorePageBytes != 0) {
		int64_t page = st.st_size / kCorePageBytes;
		if (testbit(s.core.loaded, page) || loadpage(s, page))
			markpage(s, page);
		else
			result = -1;
	}

	// Changed pages, consecutive ones with one write.
	for (int64_t page = nextchanged(s, 0); page >= 0;) {
		int64_t end = page + 1;
		while (end < s.core.pages && end - page < kMaxRunPages &&
		       testbit(s.core.changed, end))
			end++;
		int64_t from = page * kCorePageBytes;
		int64_t to = end * kCorePageBytes;
		if (to > tablebytes)
			to = tablebytes;
		if (pwriteall(fd, reinterpret_cast<const char *>(s.core.table) + from,
		              static_cast<size_t>(to - from), static_cast<off_t>(from))) {
			for (int64_t p = page; p < end; p++)
				clearchanged(s, p);
		} else {
			result = -1;  // still marked: the next flush writes them
		}
		page = nextchanged(s, end);
	}

	// A .pag shorter than the table is made one table long by writing its
	// last slot; the file system may leave the rest a hole of zeros. A
	// write never cuts the file back, whatever another process wrote there.
	if (extend) {
		int64_t last = s.conf.params.tablesize - 1;
		uint64_t w = testbit(s.core.loaded, last / kCorePageSlots)
		                 ? s.core.table[last]
		                 : 0;
		if (!pwriteall(fd, reinterpret_cast<const char *>(&w), sizeof w,
		               static_cast<off_t>(last * kSlotBytes)))
			result = -1;
	}

	if (result == 0 && s.core.resident > kCoreKeepPages)
		releasepages(s);
	return result;
}

}  // namespace dbz
