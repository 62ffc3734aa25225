// The outcome of a step of the tool: no error, a status error (a code and a
// message, the same kind that a failed service call returns), or a plain error
// (a text without a code, reported with code 2).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zolvactl {

class Error {
 public:
  // No error.
  Error() = default;

  static Error Status(uint32_t code, std::string message) {
    return Error(Kind::kStatus, code, std::move(message));
  }
  static Error Plain(std::string message) { return Error(Kind::kPlain, 0, std::move(message)); }

  // True when this is an error (of either kind), as in `if (err) return err;`.
  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool has_code() const { return kind_ == Kind::kStatus; }
  // The carried status code; 0 for no error and for a plain error.
  uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kNone, kStatus, kPlain };
  Error(Kind kind, uint32_t code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_ = Kind::kNone;
  uint32_t code_ = 0;
  std::string message_;
};

}  // namespace zolvactl
