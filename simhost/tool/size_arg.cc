/*
 * Turns the text of a size option into bytes: leading digits, then an optional unit applied as a
 * shift, then the range and alignment checks. Every refusal passes through one lambda, so each
 * message starts with the option and the text as typed.
 */
#include "simhost/tool/size_arg.h"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>

namespace simhost::tool {

uint64_t parse_size(const std::string& option, const std::string& text, uint64_t min,
                    uint64_t align) {
  auto bad = [&](const std::string& why) {
    return std::invalid_argument(fmt::format("{} '{}': {}", option, text, why));
  };
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // Nineteen digits fit in 64 bits, so stoull below cannot overflow.
  if (i == 0 || i > 19) throw bad("expected a byte count such as 16G or 17179869184");
  uint64_t n = std::stoull(text.substr(0, i));
  std::string suffix = text.substr(i);
  for (auto& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (!suffix.empty()) {
    const std::string units = "KMGT";
    size_t u = units.find(suffix[0]);
    if (u == std::string::npos ||
        !(suffix.size() == 1 || suffix.substr(1) == "B" || suffix.substr(1) == "IB"))
      throw bad("unknown unit (use K, M, G or T)");
    // K is index 0 and shifts by 10, T is index 3 and shifts by 40, so 4TiB becomes 4 << 40.
    shift = 10 * static_cast<int>(u + 1);
  }
  if (shift && n > (UINT64_MAX >> shift)) throw bad("too large");
  n <<= shift;
  if (n < min) throw bad(fmt::format("must be at least {} bytes", min));
  // align divides here, so it must not be zero.
  if (n % align) throw bad(fmt::format("must be a multiple of {} bytes", align));
  return n;
}

}  // namespace simhost::tool
