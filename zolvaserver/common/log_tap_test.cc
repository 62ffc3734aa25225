/*
 * Exercises the log capture through ordinary spdlog calls: nesting and levels of taps, the line
 * forms and queries of CapturedLog, and taps that come and go under concurrent writers. Taps are
 * scoped objects, so the closing braces decide which one receives a message.
 */
#include "zolvaserver/common/log_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zolva::testing {
namespace {

TEST(LogTap, InnermostTapTakesTheMessagesFromItsLevelUp) {
  LogTap outer(spdlog::level::info);
  spdlog::info("one {}", 1);
  {
    LogTap inner(spdlog::level::debug);
    spdlog::debug("two");
    spdlog::trace("below the inner tap's level");
    EXPECT_EQ(inner.text(), "debug two\n");
  }
  spdlog::debug("below the outer tap's level");
  spdlog::warn("three");
  // "three" arrives here because the end of the inner scope made the outer tap the innermost one
  // again.
  EXPECT_EQ(outer.text(), "info one 1\nwarning three\n");
  outer.clear();
  EXPECT_TRUE(outer.entries().empty());
}

// The three line forms of a capture, its level, and the questions asked of it.
TEST(CapturedLog, FormsLevelAndQuestions) {
  struct Case {
    CapturedLog::Form form;
    const char* text;
  } cases[] = {
      {CapturedLog::Form::kLevelName, "info one\nwarning two\n"},
      {CapturedLog::Form::kBracketed, "[info] one\n[warning] two\n"},
      {CapturedLog::Form::kTextOnly, "one\ntwo\n"},
  };
  for (const Case& c : cases) {
    CapturedLog log(spdlog::level::info, c.form);
    spdlog::debug("below the level");
    spdlog::info("one");
    spdlog::warn("two");
    EXPECT_EQ(log.text(), c.text);
    EXPECT_TRUE(log.contains("two\n"));
    EXPECT_FALSE(log.contains("below"));
    EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{"two"});
    // Parts match as substrings: "one" holds "on" and "two" does not, so the same part gives 1 at
    // info and 0 at warn.
    EXPECT_EQ(log.count(spdlog::level::info, "on"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "on"), 0u);
    log.clear();
    EXPECT_EQ(log.text(), "");
  }
}

// Threads that log while taps open and close: with a default logger swapped in and out the
// logging threads write through freed loggers (the sanitizer build reports it).
TEST(LogTap, TapsOpenAndCloseWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&stop, t] {
      while (!stop.load()) spdlog::debug("writer {}", t);
    });
  }
  size_t seen = 0;
  for (int i = 0; i < 300; ++i) {
    LogTap tap(spdlog::level::debug);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waiting for a first message makes each round add at least one to seen, unless the two
    // seconds run out; 300 rounds then reach the 300 expected at the end.
    while (tap.entries().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    for (const auto& e : tap.entries()) {
      EXPECT_EQ(e.level, spdlog::level::debug);
      EXPECT_EQ(e.text.rfind("writer ", 0), 0u);
    }
    seen += tap.entries().size();
  }
  // Must come before the joins, since the writers loop until they see it.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_GE(seen, 300u);
}

}  // namespace
}  // namespace zolva::testing
