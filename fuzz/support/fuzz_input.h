// The fuzz input taken apart into the answers of a conversation: a decoder that issues several
// requests gets one reply chunk per request, each a little-endian u16 length and that many
// bytes (cut short at the end of the input). An exhausted input answers every further request
// with a failure, so each input ends its conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zolva::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  // The next reply chunk; false when the input is used up.
  bool next_chunk(std::span<const uint8_t>& chunk);
  // One byte (0 when used up).
  uint8_t byte();
  // Whatever is left.
  std::span<const uint8_t> rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The reply source of the fake platform calls (fake_w32.cc); null answers every request with a
// failure. Set by a target for one input.
void set_replies(FuzzInput* input);
FuzzInput* replies();

// A file of the fuzz input in a private temporary folder, for decoders that read a path:
// written at each call, removed at exit. The same name every time.
std::string write_temp_file(const std::string& name, const uint8_t* data, size_t size);
// The private temporary folder (made at first use).
const std::string& temp_dir();

// Quiets the default logger: decoders log every refusal, which would drown the fuzzer's output.
void quiet_logs();

}  // namespace zolva::fuzz
