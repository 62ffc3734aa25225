/*
 * Checks how reports travel from a ResourceUpdateNotifier to its listeners and, through a
 * ResourceUpdateReactor, onto a stream. Notify hands a report to the registered listeners, the
 * reactor gathers it in a set, and WritePending turns that set into one notice, which a fake
 * writer keeps for comparison. The tests drive these steps by hand, without a server; one adds a
 * second thread to make reports and stream lifetimes overlap. Each writer is declared before the
 * reactors that point to it, since it has to outlive them.
 */
#include "zolvaserver/notify/resource_update_notifier.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/common/log_tap.h"
#include "zolvaserver/notify/resource_update_reactor.h"

namespace zolva {
namespace {

// Keeps every notice written; fails writes when told to.
class FakeWriter : public ResourceUpdateReactor::Writer {
 public:
  void SendInitialMetadata() override {}
  bool Write(const zvapiv2::ResourceChangeInfo& msg, grpc::WriteOptions) override {
    // Returns before recording, so `notices` holds only the writes that succeeded.
    if (fail) return false;
    std::vector<int> types(msg.types().begin(), msg.types().end());
    notices.push_back(types);
    return true;
  }
  std::vector<std::vector<int>> notices;
  bool fail = false;
};

// Captures the default logger's messages, one line each, for the test's life.
struct LogCapture : ::zolva::testing::CapturedLog {
  // Takes messages from debug level up and only their text, so that tests can compare whole
  // strings.
  LogCapture() : CapturedLog(spdlog::level::debug, Form::kTextOnly) {}
};

// Their values are 0, 1, 2 and 8, which the expected notices below spell out as plain numbers.
constexpr int32_t PD = zvapiv2::ZOLVA_PD, DG = zvapiv2::ZOLVA_DG, VD = zvapiv2::ZOLVA_VD,
                  CC = zvapiv2::ZOLVA_CC;

TEST(ResourceUpdateReactor, MergesReportsIntoOneAscendingNotice) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->Notify({PD});
  notifier->Notify({PD, DG, VD, CC});
  // PD was reported twice but the set holds it once: {0} merged with {0, 1, 2, 8} gives {0, 1, 2,
  // 8}.
  EXPECT_TRUE(reactor.WritePending());
  notifier->Notify({CC});
  notifier->Notify({PD});
  // CC came before PD, yet the notice is {0, 8}: the order comes from the set, not from the
  // reports.
  EXPECT_TRUE(reactor.WritePending());
  EXPECT_TRUE(reactor.WritePending());  // nothing pending: nothing written
  notifier->Notify({});                 // an empty report changes nothing
  EXPECT_TRUE(reactor.WritePending());
  EXPECT_EQ(writer.notices, (std::vector<std::vector<int>>{{0, 1, 2, 8}, {0, 8}}));
}

// A listener that keeps each report as it came.
struct RecordingListener : ResourceUpdateListener {
  void OnUpdate(ResourceTypes types) override { reports.emplace_back(types.begin(), types.end()); }
  std::vector<std::vector<int32_t>> reports;
};

TEST(ResourceUpdateNotifier, AllKindsIsOneReportOfEveryKind) {
  ResourceUpdateNotifier notifier;
  RecordingListener listener;
  notifier.AddListener(&listener);
  notifier.NotifyAllKinds();
  // The listener is declared after the notifier and so destroyed first; without this call the
  // notifier would still hold its address.
  notifier.RemoveListener(&listener);
  EXPECT_EQ(listener.reports, (std::vector<std::vector<int32_t>>{{PD, DG, VD, CC}}));
}

TEST(ResourceUpdateReactor, TwoStreamsEachReceiveEveryReportOnce) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  notifier->Notify({VD});  // no stream open: lost
  FakeWriter first, second;
  ResourceUpdateReactor a(&first, notifier);
  ResourceUpdateReactor b(&second, notifier);
  EXPECT_EQ(notifier->listener_count(), 2u);
  // True here means that nothing was pending: a reactor starts empty and is not given reports made
  // before it registered.
  EXPECT_TRUE(a.WritePending());
  EXPECT_TRUE(first.notices.empty());
  notifier->Notify({DG});
  notifier->Notify({CC, PD});
  // Each reactor has a pending set of its own, so emptying this one leaves the same three types
  // waiting in `b`.
  EXPECT_TRUE(a.WritePending());
  EXPECT_TRUE(b.WritePending());
  const std::vector<std::vector<int>> expected = {{0, 1, 8}};
  EXPECT_EQ(first.notices, expected);
  EXPECT_EQ(second.notices, expected);
}

TEST(ResourceUpdateReactor, UnregistersOnDestructionAndKeepsNotifierAlive) {
  std::weak_ptr<ResourceUpdateNotifier> weak;
  FakeWriter writer;
  {
    auto notifier = std::make_shared<ResourceUpdateNotifier>();
    weak = notifier;
    auto reactor = std::make_unique<ResourceUpdateReactor>(&writer, notifier);
    // Leaves the reactor's reference as the only lasting one; each weak.lock() below adds one just
    // for its own statement or for the reactor it is passed to.
    notifier.reset();
    EXPECT_FALSE(weak.expired());  // the reactor holds it
    weak.lock()->Notify({PD});
    {
      auto other = std::make_unique<ResourceUpdateReactor>(&writer, weak.lock());
      EXPECT_EQ(weak.lock()->listener_count(), 2u);
    }
    EXPECT_EQ(weak.lock()->listener_count(), 1u);
    reactor.reset();  // pending PD is dropped with the stream
  }
  // Fails if the reactor's destructor kept its reference or if anything else still owned the
  // notifier.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(writer.notices.empty());
}

TEST(ResourceUpdateReactor, FailedWriteLosesTheNotice) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->Notify({DG});
  writer.fail = true;
  EXPECT_FALSE(reactor.WritePending());
  writer.fail = false;
  // WritePending takes the types out of the set before it writes, so the failed call left nothing
  // to retry. This call finds the set empty and returns true without writing.
  EXPECT_TRUE(reactor.WritePending());
  EXPECT_TRUE(writer.notices.empty());
}

TEST(ResourceUpdateReactor, UndeclaredTypeThrowsAndWritesNothing) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  // 0 sorts before 9, so PD is already in the notice when 9 throws; the notice is dropped whole
  // because the write comes after the loop.
  notifier->Notify({PD, 9});
  try {
    reactor.WritePending();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown ResourceType.");
  }
  EXPECT_TRUE(writer.notices.empty());
}

// A listener that counts reports, to check registration rules without a stream.
class CountingListener : public ResourceUpdateListener {
 public:
  void OnUpdate(ResourceTypes types) override { reports.push_back({types.begin(), types.end()}); }
  std::vector<std::vector<int32_t>> reports;
};

TEST(ResourceUpdateNotifier, SameListenerTwiceIsRegisteredOnce) {
  LogCapture log;
  ResourceUpdateNotifier notifier;
  CountingListener listener;
  notifier.AddListener(&listener);
  // The second call still logs its line, but the listener gets one report per Notify and a single
  // RemoveListener is enough to end them.
  notifier.AddListener(&listener);
  notifier.Notify({PD, DG});
  EXPECT_EQ(listener.reports, (std::vector<std::vector<int32_t>>{{0, 1}}));
  notifier.RemoveListener(&listener);
  notifier.Notify({PD});
  EXPECT_EQ(listener.reports.size(), 1u);
  EXPECT_EQ(log.text(),
            "[ResourceUpdateNotifier] Listener added.\n[ResourceUpdateNotifier] Listener added.\n"
            "[ResourceUpdateNotifier] Listener removed.\n");
}

TEST(ResourceUpdateNotifier, DestructionDropsListenersStillRegistered) {
  LogCapture log;
  // Declared outside the inner scope so that both listeners are still alive when the notifier's
  // destructor drops them.
  CountingListener first, second;
  {
    ResourceUpdateNotifier notifier;
    notifier.AddListener(&first);
    notifier.AddListener(&second);
  }
  EXPECT_EQ(log.text(),
            "[ResourceUpdateNotifier] Listener added.\n[ResourceUpdateNotifier] Listener added.\n"
            "[ResourceUpdateNotifier] Listener removed.\n[ResourceUpdateNotifier] Listener "
            "removed.\n");
}

TEST(ResourceUpdateNotifier, ConcurrentReportsAndStreams) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  std::atomic<bool> stop{false};
  // Reports without a pause, so that reactors are built, written and destroyed while OnUpdate
  // calls are arriving.
  std::thread reporter([&] {
    while (!stop) notifier->Notify({PD, DG, VD, CC});
  });
  for (int i = 0; i < 200; ++i) {
    FakeWriter writer;
    ResourceUpdateReactor reactor(&writer, notifier);
    EXPECT_TRUE(reactor.WritePending());
    // Every report names all four kinds and OnUpdate inserts them under one lock, so a notice with
    // fewer would mean that a write saw half a report. A round in which no report arrived in time
    // has no notices and checks nothing.
    for (const auto& notice : writer.notices) EXPECT_EQ(notice, (std::vector<int>{0, 1, 2, 8}));
  }
  stop = true;
  // Must come before the test returns: the thread uses `stop` and `notifier` by reference, and
  // destroying a joinable std::thread terminates the process.
  reporter.join();
  EXPECT_EQ(notifier->listener_count(), 0u);
}

TEST(ResourceUpdateNotifier, GetInstanceRegistersItsResetOnTheProcessCleaner) {
  ShutdownCleaner cleaner;
  // Set before GetInstance, which registers its reset on the cleaner that is current when it
  // creates the instance.
  process_cleaner = &cleaner;
  auto first = ResourceUpdateNotifier::GetInstance();
  EXPECT_EQ(ResourceUpdateNotifier::GetInstance(), first);
  cleaner.run();  // drops the process-wide reference only
  // The cleaner is a local object, so the global pointer must not keep its address past this test.
  process_cleaner = nullptr;
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, first);  // a holder keeps using it
  first->Notify({CC});
  EXPECT_TRUE(reactor.WritePending());
  EXPECT_EQ(writer.notices, (std::vector<std::vector<int>>{{8}}));
  // A new one after the reset; its reset registered too, and run, so that the process is left
  // without an instance, as the test found it.
  ShutdownCleaner after;
  process_cleaner = &after;
  // `first` is still held here, so the new instance cannot reuse its address and the comparison is
  // meaningful.
  EXPECT_NE(ResourceUpdateNotifier::GetInstance(), first);
  after.run();
  process_cleaner = nullptr;
}

}  // namespace
}  // namespace zolva
