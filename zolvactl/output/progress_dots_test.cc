#include "zolvactl/output/progress_dots.h"

#include <gtest/gtest.h>

#include <thread>

namespace zolvactl::zvoutput {
namespace {

using namespace std::chrono_literals;

TEST(ProgressDots, OneDotPerTickAndNoneAfterStop) {
  testing::internal::CaptureStdout();
  ProgressDots dots(false, 20ms);
  std::this_thread::sleep_for(130ms);
  dots.Stop();
  int written = dots.dots();
  std::this_thread::sleep_for(50ms);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(written, 3);
  EXPECT_LE(written, 7);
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
