// SPDX-License-Identifier: MIT
// sha256.h: SHA-256 (FIPS 180-4), for the checksums of a backup's
// manifest: an incremental digest over any number of updates.
#ifndef QUORLIN_DBZCMD_SHA256_H_
#define QUORLIN_DBZCMD_SHA256_H_

#include <cstddef>
#include <cstdint>

namespace dbzcmd {

inline constexpr size_t kSha256Bytes = 32;
// The digest as lower-case hexadecimal text, with its NUL.
inline constexpr size_t kSha256Hex = 2 * kSha256Bytes + 1;

struct sha256 {
	uint32_t h[8];       // the chaining state
	uint64_t bytes;      // bytes hashed so far
	uint8_t block[64];   // a block not yet full
	size_t used;         // bytes in block
};

void sha256init(sha256 *s);
void sha256update(sha256 *s, const void *data, size_t len);
// Ends the digest: its 32 bytes into out. s must be initialized again
// before further use.
void sha256final(sha256 *s, uint8_t out[kSha256Bytes]);
// sha256final() as hexadecimal text.
void sha256hex(sha256 *s, char out[kSha256Hex]);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_SHA256_H_
