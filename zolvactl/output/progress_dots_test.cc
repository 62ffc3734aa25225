/*
 * Captures standard output while short-interval ProgressDots run, then compares the text with the
 * dot count, the quiet flag and an early stop.
 */
#include "zolvactl/output/progress_dots.h"

#include <gtest/gtest.h>

#include <thread>

namespace zolvactl::zvoutput {
namespace {

using namespace std::chrono_literals;

TEST(ProgressDots, OneDotPerTickAndNoneAfterStop) {
  testing::internal::CaptureStdout();
  // Taken before the thread starts, so the elapsed time divided by 20ms is an upper limit for the
  // dots.
  const auto start = std::chrono::steady_clock::now();
  ProgressDots dots(false, 20ms);
  // Bounds the wait, so a thread that writes nothing fails the test instead of hanging it.
  const auto deadline = start + 10s;
  while (dots.dots() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  dots.Stop();
  const auto ticks = (std::chrono::steady_clock::now() - start) / 20ms;
  int written = dots.dots();
  // Two and a half ticks pass, enough for a dot after Stop() to show up.
  std::this_thread::sleep_for(50ms);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(written, 3);
  EXPECT_LE(written, ticks);  // never more than one dot per tick, however slow the machine
  EXPECT_EQ(out, std::string(size_t(written), '.'));  // no line end, nothing after the stop
}

TEST(ProgressDots, QuietWritesNothing) {
  testing::internal::CaptureStdout();
  {
    ProgressDots dots(true, 10ms);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProgressDots, StopBeforeTheFirstTick) {
  testing::internal::CaptureStdout();
  ProgressDots dots(false, 1s);
  dots.Stop();
  dots.Stop();  // twice is harmless
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zolvactl::zvoutput
