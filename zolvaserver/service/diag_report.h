#pragma once

// The diagnostic report written once after a GPU kernel assertion: the creation time (8 bytes,
// seconds since 1970, little-endian, clear) followed by the gzip stream of the GPU's pool image,
// scrambled with an xorshift64 keystream seeded with that time. The writer is
// ZolvaService::generate_diag_report (diag_report.cc); these helpers are shared with readers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolva {

// File name of a report created at `creation_time` (seconds since 1970), as local time:
// "diagReport-" + "%Y%m%d-%H%M%S", no extension.
std::string diag_report_name(int64_t creation_time);

// The gzip stream (window bits 31, memory level 8, default strategy) of `length` bytes at
// `data`, at zlib `level` (-1 default). Throws std::runtime_error "size may use more memory
// than intended when decompressing" above 2000000000 bytes and "deflate init failed" when
// zlib cannot start.
std::string gzip_compress(const void* data, size_t length, int level);

// XORs an xorshift64 (13, 7, 17) keystream seeded with `seed` over the buffer: one state per
// whole little-endian 8-byte word, then one more state for a 1..7-byte tail whose byte j takes
// byte 7 - j of the state. Applying it twice with the same seed restores the data.
void scramble_buffer(void* buffer, size_t length, uint64_t seed);

}  // namespace zolva
