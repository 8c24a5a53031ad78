// The shared helpers: channel, once-cell, atomic file write, log facade.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "hl/models/channel.h"
#include "hl/models/log.h"
#include "hl/models/once_cell.h"

namespace hl {
namespace {

using namespace std::chrono_literals;

// The sender stays alive through the whole test, so an empty channel reports Timeout and not
// Disconnected. try_recv uses the same status although it is given no time to wait.
TEST(ChannelTest, TimesOutThenDelivers) {
  auto [tx, rx] = make_channel<int>();
  int v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms, v), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Timeout);
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_for(1s, v), RecvStatus::Ok);
  EXPECT_EQ(v, 7);
}

TEST(ChannelTest, LastSenderGoneDrainsThenDisconnects) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    copy.send(1);
  }
  tx.send(2);
  // The thread now owns the last sender, because the earlier copy died with its block. The lambda
  // is mutable since moving out of s changes the capture. The 20 ms pause gives the main thread
  // time to take both values and block in recv() before the sender goes.
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    Sender<int> gone = std::move(s);
  });
  int v = 0;
  EXPECT_EQ(rx.recv_for(1s, v), RecvStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv(), 2);
  // A blocked receiver wakes when the last sender goes away.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(1s, v), RecvStatus::Disconnected);
  t.join();
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto pair = make_channel<std::string>();
  Sender<std::string> tx = pair.first;
  // Nobody ever receives this value: a true result means that a receiver exists, not that the
  // value was taken.
  EXPECT_TRUE(tx.send("a"));
  { auto rx = std::move(pair.second); }
  EXPECT_FALSE(tx.send("b"));
  // A default-made sender is tied to no receiver, so its send fails as well.
  EXPECT_FALSE(Sender<int>().send(1));
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([p, s = tx] {
      // Producer p sends p * 1000 up to p * 1000 + 999. The ranges do not overlap, so a lost value
      // shows as a set smaller than 4000.
      for (int i = 0; i < 1000; ++i) s.send(p * 1000 + i);
    });
  { Sender<int> drop = std::move(tx); }
  // The loop ends when recv() returns nullopt, which needs the senders gone: tx was dropped just
  // above and the copies go with their threads. With tx still held the loop would hang.
  std::set<int> seen;
  while (auto v = rx.recv()) seen.insert(*v);
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), 4000u);
}

TEST(OnceCellTest, SetsOnceAcrossThreads) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      cell.get_or_init([&] {
        // Eight threads race for the empty cell, and this counts how many initializers really ran.
        ++made;
        return std::string("first");
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(LogTest, LevelGateDropsRecordsBeforeFormatting) {
  struct Collect : log::Sink {
    std::vector<std::string> lines;
    void write(const log::Record& r) override {
      lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message));
    }
  };
  auto sink = std::make_shared<Collect>();
  log::add_sink(sink);
  // The level outlives this test, so it is saved here and put back before the sink is removed.
  const log::Level before = log::max_level();
  log::set_max_level(log::Level::Warn);
  log::info("hl_models::test", "dropped {}", 1);
  log::warn("hl_models::test", "kept {}", 2);
  log::error("hl_models::test", "kept {}", 3);
  log::debug("hl_models::test", "dropped {}", 4);
  EXPECT_FALSE(log::enabled(log::Level::Info));
  EXPECT_TRUE(log::enabled(log::Level::Warn));
  log::set_max_level(log::Level::Trace);
  log::trace("hl_models::test", "now {}", "on");
  log::set_max_level(before);
  log::remove_sink(sink);
  log::warn("hl_models::test", "after removal");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"WARN hl_models::test kept 2", "ERROR hl_models::test kept 3",
                                                   "TRACE hl_models::test now on"}));
}

}  // namespace
}  // namespace hl
