// The status codes of the tool's own errors and how a code and a message are
// taken from any error (they become the exit status).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "zolvactl/utils/error.h"

namespace zolvactl::zvoutput {

inline constexpr uint32_t kCodeSuccess = 0;
inline constexpr uint32_t kCodeCanceled = 1;    // operation canceled
inline constexpr uint32_t kCodeNoCode = 2;      // an error that carries no status code
inline constexpr uint32_t kCodeSyntax = 3;      // syntax error; the usage follows
inline constexpr uint32_t kCodeNotExist = 5;    // the named thing does not exist
inline constexpr uint32_t kCodeGeneral = 9;     // general error
inline constexpr uint32_t kCodeRefused = 14;    // refused value
inline constexpr uint32_t kCodePartial = 1001;  // some of several objects failed
// Commands of the tree whose work is not built yet.
inline constexpr uint32_t kCodeUnimplemented = 12;

template <class... T>
Error SyntaxError(fmt::format_string<T...> format, T&&... values) {
  return Error::Status(kCodeSyntax, fmt::format(format, std::forward<T>(values)...));
}
template <class... T>
Error GeneralError(fmt::format_string<T...> format, T&&... values) {
  return Error::Status(kCodeGeneral, fmt::format(format, std::forward<T>(values)...));
}
template <class... T>
Error CommandPartialError(fmt::format_string<T...> format, T&&... values) {
  return Error::Status(kCodePartial, fmt::format(format, std::forward<T>(values)...));
}
template <class... T>
Error NonExistError(fmt::format_string<T...> format, T&&... values) {
  return Error::Status(kCodeNotExist, fmt::format(format, std::forward<T>(values)...));
}

struct CodeMessage {
  uint32_t code = 0;
  std::string message;
};
// (0, "") for no error, a status error's code and message, (2, text) otherwise.
CodeMessage ExtractCodeMessage(const Error& err);

}  // namespace zolvactl::zvoutput
