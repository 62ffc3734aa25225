/*
 * Maps an Error to a code and message, testing for success before the code.
 */
#include "zolvactl/output/errors.h"

namespace zolvactl::zvoutput {

CodeMessage ExtractCodeMessage(const Error& err) {
  if (!err) return {kCodeSuccess, ""};
  if (err.has_code()) return {err.code(), err.message()};
  return {kCodeNoCode, err.message()};
}

}  // namespace zolvactl::zvoutput
