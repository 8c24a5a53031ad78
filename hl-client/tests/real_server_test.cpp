// Every call, in both forms, against the real server running in this process over an in-memory
// datastore: results, the answers the server chooses, and the texts of its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/client/client.h"
#include "hl/datastore/datastore.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"
#include "hl/server/hostname.h"
#include "hl/test_support/server.h"
#include "test_support.h"

namespace hl::client {
namespace {

using models::Bucket;
using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;
using testing::TempDataHome;
namespace ep = hl::server::endpoints;

constexpr int64_t kJan1 = 1704067200;  // 2024-01-01T00:00:00Z

DateTime at(int64_t secs_after, uint32_t nanos = 0) { return DateTime::from_parts(kJan1 + secs_after, nanos); }

Event event_at(DateTime t, int64_t secs, std::string app) {
  Event e;
  e.timestamp = t;
  e.duration = Duration::from_secs(secs);
  e.data = Json{{"app", std::move(app)}};
  return e;
}

Bucket bucket_named(std::string id, std::string hostname = "laptop") {
  Bucket b;
  b.id = std::move(id);
  b.type = "currentwindow";
  b.client = "hl-watcher-window";
  b.hostname = std::move(hostname);
  return b;
}

// The server of one test, on a port chosen before it starts.
class RealServer {
 public:
  explicit RealServer(uint16_t port, std::optional<std::string> api_key = std::nullopt)
      : server_(options(port, std::move(api_key))) {}
  ~RealServer() { EXPECT_EQ(server_.stop().kind, ep::ServeOutcome::Kind::Finished); }

 private:
  static hl::test_support::InProcessServer::Options options(uint16_t port, std::optional<std::string> api_key) {
    hl::test_support::InProcessServer::Options o;
    o.port = port;
    o.config.auth.api_key = std::move(api_key);
    o.device_id = "dev-real";
    return o;
  }
  hl::test_support::InProcessServer server_;
};

// The two forms take different construction arguments and the same calls.
template <class C>
Result<C, BoxedError> make_client(uint16_t port, std::string name, std::optional<std::string> key) {
  if constexpr (std::is_same_v<C, blocking::HlClient>)
    return blocking::HlClient::create("127.0.0.1", port, name, std::move(key));
  else
    return HlClient::create("http", "127.0.0.1", port, name, std::move(key));
}

template <class C>
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.emplace(port_); }

  C connect(std::optional<std::string> key = std::nullopt, std::string name = "real-test") {
    auto c = make_client<C>(port_, std::move(name), std::move(key));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/api/0/{}", port_, path); }
  // The text of a status error for `path`.
  std::string status_text(std::string_view words, std::string_view path) const {
    return fmt::format("HTTP status client error ({}) for url ({})", words, url(path));
  }

  TempDataHome home_;
  const uint16_t port_ = static_cast<uint16_t>(hl::test_support::free_port());
  std::optional<RealServer> server_;
};

using Forms = ::testing::Types<HlClient, blocking::HlClient>;
TYPED_TEST_SUITE(RealServerTest, Forms);

TYPED_TEST(RealServerTest, InfoAndBuckets) {
  auto client = this->connect();
  auto info = client.get_info();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->hostname, server::get_hostname());
  EXPECT_EQ(info->version, "v0.14.0");
  EXPECT_FALSE(info->testing);
  EXPECT_EQ(info->profile, "default");
  EXPECT_EQ(info->device_id, "dev-real");

  auto none = client.get_buckets();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // The id goes in the path as one segment, slash and all; the path names the bucket.
  Bucket b = bucket_named("window/one");
  b.data = Json{{"note", "x"}};
  ASSERT_TRUE(client.create_bucket(b));
  // Already there: the server answers 304, which is no error.
  Bucket again = bucket_named("window/one", "other-host");
  auto exists = client.create_bucket(again);
  EXPECT_TRUE(exists) << exists.error().text();

  auto got = client.get_bucket("window/one");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "window/one");
  EXPECT_EQ(got->type, "currentwindow");
  EXPECT_EQ(got->client, "hl-watcher-window");
  EXPECT_EQ(got->hostname, "laptop");
  EXPECT_EQ(got->data, (Json{{"note", "x"}}));
  EXPECT_TRUE(got->created);

  // Events that come with a new bucket are stored with it.
  Bucket with_events = bucket_named("with-events");
  with_events.events = std::vector<Event>{event_at(at(0), 1, "a"), event_at(at(5, 1'000), 2, "b")};
  ASSERT_TRUE(client.create_bucket(with_events));
  auto stored = client.get_events("with-events", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->at(0), with_events.events->at(1));
  EXPECT_EQ(stored->at(1), with_events.events->at(0));

  // "!local" becomes the server's host name and device id.
  ASSERT_TRUE(client.create_bucket(bucket_named("local", "!local")));
  auto local = client.get_bucket("local");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->hostname, server::get_hostname());
  EXPECT_EQ(local->data.value("device_id", ""), "dev-real");

  auto all = client.get_buckets();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("window/one").hostname, "laptop");
  EXPECT_EQ(all->at("local").hostname, server::get_hostname());

  auto missing = client.get_bucket("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::Status);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().text(), this->status_text("404 Not Found", "buckets/nope"));

  // Refused by the server's host name rule.
  auto spaced = client.create_bucket(bucket_named("spaced", "two words"));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), this->status_text("400 Bad Request", "buckets/spaced"));
}

TYPED_TEST(RealServerTest, EventsInsertReadCountDelete) {
  auto client = this->connect();
  ASSERT_TRUE(client.create_bucket(bucket_named("b")));
  // Times with fractions of 3, 6 and 9 digits exercise the query forms of start and end.
  std::vector<Event> events = {event_at(at(0), 1, "a"), event_at(at(60, 1'500'000), 1, "b"),
                               event_at(at(120, 250'000'000), 1, "c"), event_at(at(180, 125), 1, "d")};
  ASSERT_TRUE(client.insert_events("b", events));

  auto list = client.get_events("b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  // Newest first, with the ids the server gave them and every field kept to the nanosecond.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[i], events[3 - i]) << i;
    EXPECT_TRUE((*list)[i].id) << i;
  }

  // The bounds touch b's end and d's start to the nanosecond: both overlap, cut to nothing.
  const DateTime b_end = at(61, 1'500'000), d_start = at(180, 125);
  auto ranged = client.get_events("b", b_end, d_start, std::nullopt);
  ASSERT_TRUE(ranged) << ranged.error().text();
  ASSERT_EQ(ranged->size(), 3u);
  EXPECT_EQ(ranged->at(0), event_at(d_start, 0, "d"));
  EXPECT_EQ(ranged->at(1), events[2]);
  EXPECT_EQ(ranged->at(2), event_at(b_end, 0, "b"));
  auto inner = client.get_events("b", at(61, 1'500'001), at(180, 124), std::nullopt);
  ASSERT_TRUE(inner) << inner.error().text();
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(inner->at(0), events[2]);
  auto limited = client.get_events("b", b_end, std::nullopt, 2);
  ASSERT_TRUE(limited) << limited.error().text();
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ(limited->at(0), events[3]);
  EXPECT_EQ(limited->at(1), events[2]);
  auto empty = client.get_events("b", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(client.get_event_count("b", std::nullopt, std::nullopt).value(), 4);
  EXPECT_EQ(client.get_event_count("b", b_end, std::nullopt).value(), 3);
  EXPECT_EQ(client.get_event_count("b", at(61, 1'500'001), std::nullopt).value(), 2);
  EXPECT_EQ(client.get_event_count("b", std::nullopt, d_start).value(), 4);
  EXPECT_EQ(client.get_event_count("b", std::nullopt, at(180, 124)).value(), 3);
  EXPECT_EQ(client.get_event_count("b", at(61, 1'500'001), at(180, 124)).value(), 1);

  // Re-inserting an event with its id replaces it.
  Event changed = list->at(0);
  changed.data = Json{{"app", "d2"}};
  ASSERT_TRUE(client.insert_events("b", {changed}));
  EXPECT_EQ(client.get_events("b", std::nullopt, std::nullopt, 1).value().at(0).data["app"], "d2");

  ASSERT_TRUE(client.delete_event("b", *list->at(0).id));
  EXPECT_EQ(client.get_event_count("b", std::nullopt, std::nullopt).value(), 3);
  // An id the bucket does not hold: the server deletes nothing and answers 200.
  EXPECT_TRUE(client.delete_event("b", *list->at(0).id));
  EXPECT_TRUE(client.delete_event("b", -5));
  EXPECT_EQ(client.get_event_count("b", std::nullopt, std::nullopt).value(), 3);

  // A missing bucket is 404 for every event call.
  const std::string nb = "buckets/nope/";
  struct Missing {
    std::string path;
    std::optional<ClientError> error;
  };
  auto error_of = [](const auto& r) -> std::optional<ClientError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Missing> missing = {
      {nb + "events", error_of(client.get_events("nope", std::nullopt, std::nullopt, std::nullopt))},
      {nb + "events/count", error_of(client.get_event_count("nope", std::nullopt, std::nullopt))},
      {nb + "events", error_of(client.insert_events("nope", {events[0]}))},
      {nb + "events/1", error_of(client.delete_event("nope", 1))},
  };
  for (const Missing& m : missing) {
    ASSERT_TRUE(m.error) << m.path;
    EXPECT_EQ(m.error->status, 404) << m.path;
    EXPECT_EQ(m.error->text(), this->status_text("404 Not Found", m.path));
  }

  // Refused by the server: a negative duration, and a start it cannot read.
  auto negative = client.insert_events("b", {event_at(at(500), -2, "neg")});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), this->status_text("400 Bad Request", "buckets/b/events"));
  auto ancient = client.get_events("b", DateTime::from_parts(-10'000'000'000, 0), std::nullopt, std::nullopt);
  ASSERT_FALSE(ancient);
  EXPECT_EQ(ancient.error().status, 400);
}

TYPED_TEST(RealServerTest, HeartbeatsMergeWithinThePulsetime) {
  auto client = this->connect();
  ASSERT_TRUE(client.create_bucket(bucket_named("hb")));
  auto events = [&] { return client.get_events("hb", std::nullopt, std::nullopt, std::nullopt).value(); };

  ASSERT_TRUE(client.heartbeat("hb", event_at(at(0), 0, "editor"), 10.0));
  ASSERT_TRUE(client.heartbeat("hb", event_at(at(5), 0, "editor"), 10.0));
  ASSERT_TRUE(client.heartbeat("hb", event_at(at(9, 500'000'000), 0, "editor"), 4.5));
  auto merged = events();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].timestamp, at(0));
  EXPECT_EQ(merged[0].duration, Duration::from_millis(9500));

  // Past the pulse time, or other data: a new event.
  ASSERT_TRUE(client.heartbeat("hb", event_at(at(30), 0, "editor"), 10.0));
  ASSERT_TRUE(client.heartbeat("hb", event_at(at(31), 0, "browser"), 10.0));
  auto three = events();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].data["app"], "browser");
  EXPECT_EQ(three[1].timestamp, at(30));
  EXPECT_EQ(three[1].duration, Duration::zero());

  // A pulse time of zero passes; a negative one is refused.
  EXPECT_TRUE(client.heartbeat("hb", event_at(at(31), 0, "browser"), 0.0));
  auto negative = client.heartbeat("hb", event_at(at(40), 0, "editor"), -1.0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), this->status_text("400 Bad Request", "buckets/hb/heartbeat?pulsetime=-1"));
  auto missing = client.heartbeat("nope", event_at(at(40), 0, "editor"), 1.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), this->status_text("404 Not Found", "buckets/nope/heartbeat?pulsetime=1"));
  EXPECT_EQ(events().size(), 3u);
}

TYPED_TEST(RealServerTest, ApiKeyGoesWithEveryCall) {
  this->server_.reset();
  this->server_.emplace(this->port_, "s3cret");
  auto without = this->connect(std::nullopt, "no-key");
  // The identity route is open, so the wait does not need the key.
  EXPECT_TRUE(without.wait_for_start());
  EXPECT_TRUE(without.get_info());
  auto refused = without.get_buckets();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), this->status_text("401 Unauthorized", "buckets/"));

  auto with = this->connect("s3cret", "with-key");
  auto buckets = with.get_buckets();
  EXPECT_TRUE(buckets) << buckets.error().text();
  EXPECT_TRUE(with.create_bucket(bucket_named("k")));
  EXPECT_TRUE(with.heartbeat("k", event_at(at(0), 0, "x"), 1.0));
  EXPECT_EQ(with.get_event_count("k", std::nullopt, std::nullopt).value(), 1);
}

TYPED_TEST(RealServerTest, SettingsAndQueries) {
  auto client = this->connect();
  auto unset = client.get_setting("hl-notify");
  ASSERT_TRUE(unset) << unset.error().text();
  EXPECT_TRUE(unset->is_null());

  httplib::Client raw("127.0.0.1", this->port_);
  auto stored = raw.Post("/api/0/settings/hl-notify", R"({"enabled":true,"alerts":[]})", "application/json");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 201);
  auto value = client.get_setting("hl-notify");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, (Json{{"enabled", true}, {"alerts", Json::array()}}));
  // The key is one path segment: a slash in it cannot reach another route.
  auto slashed = client.get_setting("a/b");
  ASSERT_TRUE(slashed) << slashed.error().text();
  EXPECT_TRUE(slashed->is_null());
  auto too_long = client.get_setting(std::string(200, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status, 400);

  ASSERT_TRUE(client.create_bucket(bucket_named("q")));
  ASSERT_TRUE(client.insert_events("q", {event_at(at(0), 30, "a"), event_at(at(100), 12, "b")}));
  const models::TimeInterval day{at(0), at(86400)}, later{at(86400), at(2 * 86400)};
  // Lines and periods arrive as sent: a quote escaped in a literal, one result per period.
  auto sums = client.query("events = query_bucket(\"q\");\nRETURN = {\"d\": sum_durations(events), \"q\": \"a\\\"b\"};",
                           {day, later});
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_EQ(sums->size(), 2u);
  EXPECT_EQ(sums->at(0).at("d"), Json(42.0));
  EXPECT_EQ(sums->at(0).at("q"), Json("a\"b"));
  EXPECT_EQ(sums->at(1).at("d"), Json(0.0));

  // Error answers are failures naming the status and the URL, never results.
  auto bad = client.query("RETURN = nope(", {day});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Status);
  EXPECT_EQ(bad.error().text(), this->status_text("400 Bad Request", "query"));
  auto missing = client.query("RETURN = query_bucket(\"none\");", {day});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::Status);
}

TYPED_TEST(RealServerTest, SettingsRefusedWithoutTheKeyAreFailures) {
  this->server_.reset();
  this->server_.emplace(this->port_, "s3cret");
  auto without = this->connect(std::nullopt, "no-key");
  auto refused = without.get_setting("hl-notify");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), this->status_text("401 Unauthorized", "settings/hl-notify"));
}

TYPED_TEST(RealServerTest, WaitForStartMeetsAServerThatComesUpLater) {
  EXPECT_TRUE(this->connect().wait_for_start());
  // An idle keep-alive connection holds a stopping server up to its keep-alive time-out, so
  // each server here stops after the clients that talked to it are gone.
  this->server_.reset();

  std::optional<RealServer> later;
  std::thread starter;
  {
    auto client = this->connect();
    starter = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      later.emplace(this->port_);
    });
    const auto begin = std::chrono::steady_clock::now();
    auto waited = client.wait_for_start();
    const auto took = std::chrono::steady_clock::now() - begin;
    starter.join();
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(5));
    auto info = client.get_info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->device_id, "dev-real");
  }
}

}  // namespace
}  // namespace hl::client
