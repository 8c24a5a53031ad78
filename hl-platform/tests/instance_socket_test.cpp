// One instance per user: a later start's call reaches the running instance whole (working
// folder and every argument, empty and non-ASCII ones included) and is acknowledged, on each
// system's own channel.
#include "hl/platform/instance_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "hl/platform/system.h"

namespace hl::platform {
namespace {

// The process id keeps parallel test runs apart and the counter keeps calls within one run apart:
// the first "handover" call in process 1234 ends in ".handover.1234.0".
std::string unique_app_id(const char* test) {
  static std::atomic<int> next{0};
  return std::string("org.hourloom.test.") + test + "." + std::to_string(process_id()) + "." +
         std::to_string(next++);
}

TEST(InstanceSocket, LaterStartsHandTheirCallToTheFirstAndAreAcknowledged) {
  const std::string app = unique_app_id("handover");
  // `first` holds the listener for the whole test, so both later claims meet a running instance.
  auto first = claim_instance(app, InstanceCall{"C:/first", {}}, std::chrono::seconds(5));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->handed_over);
  ASSERT_GE(first->listener, 0);

  // The empty argument has to keep its place between its neighbours, and the second call has
  // neither a folder nor arguments.
  const InstanceCall calls[] = {
      {"/home/u/caf\xc3\xa9 folder", {"--profile", "work", "", "\xe6\x97\xa5\xe6\x9c\xac \"quoted\""}},
      {"", {}},
  };
  for (const InstanceCall& call : calls) {
    // Runs on its own thread because the claim waits for its acknowledgement while this thread
    // accepts the call.
    auto later = std::async(std::launch::async, [&] { return claim_instance(app, call, std::chrono::seconds(10)); });
    auto taken = accept_instance_call(first->listener, std::chrono::seconds(10));
    // Collects the result before any assertion can leave the test.
    auto claimed = later.get();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->cwd, call.cwd);
    EXPECT_EQ(taken->args, call.args);
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_TRUE(claimed->handed_over);
    // The later start gets no listener, as the first one keeps it.
    EXPECT_EQ(claimed->listener, -1);
  }
}

TEST(InstanceSocket, AnotherApplicationIdIsAnotherInstance) {
  auto a = claim_instance(unique_app_id("a"), InstanceCall{}, std::chrono::seconds(5));
  auto b = claim_instance(unique_app_id("b"), InstanceCall{}, std::chrono::seconds(5));
  // Both claims are held at the same time here, so neither has merely taken over from the other.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->handed_over);
  EXPECT_FALSE(b->handed_over);
}

}  // namespace
}  // namespace hl::platform
