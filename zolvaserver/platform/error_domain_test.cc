// The three error domains: what converts into a result and what does not, the crossings by name
// and the numbers a Windows error becomes.
#include "zolvaserver/platform/error_domain.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace zolva {
namespace {

// A number becomes a result of any domain; a result becomes neither a plain int nor a result of
// another domain.
static_assert(std::is_convertible_v<int, ErrnoResult>);
static_assert(std::is_convertible_v<int, WinResult>);
static_assert(std::is_convertible_v<int, SqliteResult>);
static_assert(!std::is_convertible_v<ErrnoResult, int>);
static_assert(!std::is_convertible_v<WinResult, int>);
static_assert(!std::is_convertible_v<SqliteResult, int>);
static_assert(!std::is_convertible_v<WinResult, ErrnoResult>);
static_assert(!std::is_convertible_v<ErrnoResult, WinResult>);
static_assert(!std::is_convertible_v<SqliteResult, ErrnoResult>);
static_assert(!std::is_convertible_v<ErrnoResult, SqliteResult>);
static_assert(!std::is_convertible_v<WinResult, SqliteResult>);
static_assert(!std::is_constructible_v<ErrnoResult, WinResult>);
static_assert(!std::is_constructible_v<WinResult, ErrnoResult>);

TEST(ErrorDomain, ResultsCompareAndPrintAsTheirNumbers) {
  const ErrnoResult busy = -kEbusy;
  EXPECT_EQ(busy.value(), -16);
  EXPECT_TRUE(busy < 0);
  EXPECT_TRUE(busy == -16);
  EXPECT_TRUE(busy != 0);
  EXPECT_EQ(ErrnoResult(7).value(), 7);  // a count
  EXPECT_EQ(ErrnoResult().value(), 0);
  EXPECT_EQ(fmt::format("failed: {}", busy), "failed: -16");
  EXPECT_EQ(fmt::format("{}", win_result(1117)), "-1117");
  EXPECT_EQ(::testing::PrintToString(busy), "-16");
}

TEST(ErrorDomain, WindowsErrorsCrossOnlyByName) {
  EXPECT_EQ(win_result(5).value(), -5);
  EXPECT_EQ(win_error_of(win_result(1117)), 1117u);
  // Handed on as it stands: the number is the Windows error's.
  EXPECT_EQ(errno_result_keeping_windows_number(win_result(8)), -8);
  EXPECT_EQ(errno_result_keeping_windows_number(win_result(1117)), -1117);

  struct Case {
    uint32_t windows_error;
    int errno_result;
  } cases[] = {
      {2, -2},  {3, -2},   {55, -2},  {433, -2},  {1167, -2}, {5, -13},   {32, -16},
      {8, -12}, {14, -12}, {87, -22}, {123, -22}, {31, -5},   {1117, -5}, {0xFFFFFFFFu, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errno_result_of_windows(c.windows_error), c.errno_result) << c.windows_error;
  }
}

}  // namespace
}  // namespace zolva
