// SPDX-License-Identifier: MIT
// hash.cc: key hashing and case folding. Both decide where keys land in the
// .pag, so their results are part of the file format.
#include <cstring>

#include "dbz/internal.h"

namespace dbz {

namespace {

// The hash's feedback polynomial; entry i of the table is the exclusive-or
// of kPolyBasis >> j over the bits j set in i.
constexpr int64_t kPolyBasis = 0x48000000;

// The same table as hashinit() puts in the index state, made at compile
// time in 32 bits (no entry reaches 2^31) for keyhash()'s inner loop.
struct polywords {
	uint32_t word[128];
};
constexpr polywords makepoly() {
	polywords t{};
	for (int i = 0; i < 128; i++)
		for (int j = 0; j < 7; j++)
			if (i & (1 << j))
				t.word[i] ^= static_cast<uint32_t>(kPolyBasis >> j);
	return t;
}
constexpr polywords kPoly = makepoly();

// Eight steps of the hash at once. The step is linear over GF(2) in the
// sum and the byte, so eight steps from sum over bytes b0 .. b7 are the
// exclusive-or of what each byte, joined by the 7-bit piece of the sum
// that meets it (bits 7j up, for j below 5: a sum has 31 bits), gives
// after the steps that follow it: slice[7 - j][(b_j ^ sum >> 7j) & 0x7F],
// where slice[d][x] is the entry x after d more steps over zero bytes.
// Eight independent lookups into 4 KiB, where the plain loop waits on each
// byte's lookup in turn.
constexpr int kSlices = 8;
struct slicewords {
	uint32_t word[kSlices][128];
};
constexpr slicewords makeslices() {
	slicewords t{};
	for (uint32_t x = 0; x < 128; x++) {
		uint32_t s = kPoly.word[x];
		for (int d = 0; d < kSlices; d++) {
			t.word[d][x] = s;
			s = (s >> 7) ^ kPoly.word[s & 0x7F];
		}
	}
	return t;
}
constexpr slicewords kSlice = makeslices();
constexpr char kPostmaster[] = "postmaster";
constexpr size_t kPostmasterLen = sizeof kPostmaster - 1;

inline char foldchar(const indexstate &s, char c) {
	return s.hash.fold[static_cast<signed char>(c) + 128];
}

void buildfoldtable(indexstate &s) {
	if (s.hash.foldready)
		return;
	memset(s.hash.fold, 0, sizeof s.hash.fold);
	static const char lower[] = "abcdefghijklmnopqrstuvwxyz";
	static const char upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
	for (int i = 0; lower[i] != '\0'; i++) {
		s.hash.fold[lower[i] + 128] = lower[i];
		s.hash.fold[upper[i] + 128] = lower[i];
	}
	for (int i = 0; i < static_cast<int>(sizeof s.hash.fold); i++)
		if (s.hash.fold[i] == 0)
			s.hash.fold[i] = static_cast<char>((i - 128) & 0xFF);
	s.hash.foldready = true;
}

}  // namespace

void hashinit(indexstate &s) {
	for (int i = 0; i < 128; i++) {
		int64_t v = 0;
		for (int j = 0; j < 7; j++)
			if (i & (1 << j))
				v ^= kPolyBasis >> j;
		s.hash.poly[i] = v;
	}
}

// sum = (sum >> 7) ^ poly[(sum ^ byte) & 0x7F] for every byte in turn. The
// sum stays below 2^31, so 32 unsigned bits hold it; only the low 7 bits
// of a byte take part, so its sign does not matter. Eight bytes go through
// the slices at a time, the rest one by one.
int64_t keyhash(const char *key, size_t len) {
	const auto *p = reinterpret_cast<const unsigned char *>(key);
	const auto &t = kSlice.word;
	uint32_t sum = 0;
	size_t i = 0;
	for (; i + kSlices <= len; i += kSlices, p += kSlices)
		sum = t[7][(p[0] ^ sum) & 0x7F] ^ t[6][(p[1] ^ sum >> 7) & 0x7F] ^
		      t[5][(p[2] ^ sum >> 14) & 0x7F] ^ t[4][(p[3] ^ sum >> 21) & 0x7F] ^
		      t[3][(p[4] ^ sum >> 28) & 0x7F] ^ t[2][p[5] & 0x7F] ^
		      t[1][p[6] & 0x7F] ^ t[0][p[7] & 0x7F];
	for (; i < len; i++, p++)
		sum = (sum >> 7) ^ t[0][(sum ^ *p) & 0x7F];
	return sum;
}

ptrdiff_t foldpoint(indexstate &s, const char *key, size_t len) {
	switch (s.conf.params.casemode) {
	case '=':
		return 0;
	case 'C': {
		// An empty key may have no address, which memchr must not see.
		if (len == 0)
			return -1;
		const char *at = static_cast<const char *>(memchr(key, '@', len));
		if (at == nullptr)
			return -1;
		ptrdiff_t off = at - key;
		if (off != static_cast<ptrdiff_t>(kPostmasterLen) + 1)
			return off;
		// "<postmaster@..." is folded whole: its local part is
		// case-insensitive by definition.
		buildfoldtable(s);
		for (size_t i = 0; i < kPostmasterLen; i++) {
			char c = key[i + 1];
			if (c == '\0' || foldchar(s, c) != kPostmaster[i])
				return off;
		}
		return 0;
	}
	default:
		return -1;
	}
}

const char *foldkey(indexstate &s, char *dst, const char *src, size_t len) {
	ptrdiff_t p = foldpoint(s, src, len);
	if (p < 0)
		return src;
	buildfoldtable(s);
	size_t start = static_cast<size_t>(p);
	if (dst != src && start > 0)
		memcpy(dst, src, start);
	// The fold table changes 'A' to 'Z' into 'a' to 'z' and nothing else,
	// which eight bytes at a time do in one word: a byte's top bit marks
	// it as at least 'A', as above 'Z', and as beyond ASCII; the upper-case
	// letters get 0x20 added, which carries into no other byte.
	constexpr uint64_t kOnes = 0x0101010101010101;
	constexpr uint64_t kTops = 0x80 * kOnes;
	size_t i = start;
	for (; i + 8 <= len; i += 8) {
		uint64_t w;
		memcpy(&w, src + i, 8);
		uint64_t low = w & ~kTops;
		uint64_t atleasta = low + (0x80 - 'A') * kOnes;
		uint64_t abovez = low + (0x80 - 'Z' - 1) * kOnes;
		uint64_t upper = atleasta & ~abovez & ~w & kTops;
		w += upper >> 2;
		memcpy(dst + i, &w, 8);
	}
	for (; i < len; i++)
		dst[i] = foldchar(s, src[i]);
	return dst;
}

}  // namespace dbz
