// Byte sizes on the command line: a number with an optional binary suffix (K, M, G, T, with or
// without "iB"/"B"): "16G", "4TiB", "1073741824".
#pragma once

#include <cstdint>
#include <string>

namespace simhost::tool {

// Throws std::invalid_argument with a message naming the option on a bad text, a size below
// min, or one that is not a multiple of align.
uint64_t parse_size(const std::string& option, const std::string& text, uint64_t min,
                    uint64_t align);

}  // namespace simhost::tool
