// The real server on a free port over an in-memory datastore (or a file one), for the REST
// endpoint tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "endpoints/query_cache.h"
#include "fixture.h"
#include "hl/datastore/datastore.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/server/endpoints/server.h"
#include "hl/test_support/server.h"

namespace hl::server::testing {

using endpoints::ServerState;
using models::DateTime;
using models::Event;
using models::Json;

inline const std::string kJson = "Content-Type: application/json";

class RestFixture : public FoldersFixture {
 protected:
  void SetUp() override {
    FoldersFixture::SetUp();
    start(HLConfig::defaults_for("default"));
  }
  void TearDown() override {
    stop();
    FoldersFixture::TearDown();
  }

  void start(HLConfig c, datastore::DatastoreMethod method = datastore::DatastoreMethod::memory()) {
    hl::test_support::InProcessServer::Options o;
    o.config = std::move(c);
    o.datastore = std::move(method);
    o.own_folders = false;  // the fixture's folders outlive a restart
    http_server.emplace(std::move(o));
    ASSERT_TRUE(http_server->started());
    state = &http_server->state();
    ds.emplace(http_server->datastore());
    port = http_server->port();
  }
  void stop() {
    if (!http_server) return;
    http_server->stop();
    http_server.reset();
    ds.reset();
    state = nullptr;
  }
  // A fresh server with another configuration.
  void restart(HLConfig c) {
    stop();
    start(std::move(c));
  }

  HttpAnswer get(const std::string& target, std::vector<std::string> headers = {}) {
    return http(port, "GET", target, std::move(headers));
  }
  HttpAnswer post(const std::string& target, const std::string& body, std::vector<std::string> headers = {kJson}) {
    return http(port, "POST", target, std::move(headers), body);
  }
  HttpAnswer del(const std::string& target) { return http(port, "DELETE", target); }

  // Creates a bucket through the API.
  void create_bucket(const std::string& id, const std::string& hostname = "host") {
    HttpAnswer a = post("/api/0/buckets/" + id,
                        R"({"id":")" + id + R"(","type":"t","client":"c","hostname":")" + hostname + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Stores events directly (faster than over HTTP); returns them with their ids.
  std::vector<Event> store(const std::string& bucket, std::vector<Event> events) {
    auto r = ds->insert_events(bucket, events);
    EXPECT_TRUE(r) << r.error().debug_string();
    return r ? *r : std::vector<Event>{};
  }

  endpoints::QueryCache& cache() { return *state->query_cache; }

  uint16_t port = 0;
  ServerState* state = nullptr;  // owned by the running server
  std::optional<datastore::Datastore> ds;
  std::optional<hl::test_support::InProcessServer> http_server;
};

inline DateTime at(std::string_view rfc3339) {
  auto t = models::parse_datetime_strict(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : DateTime();
}

inline Event event(std::string_view start, double secs, Json data = Json::object()) {
  Event e;
  e.timestamp = at(start);
  e.duration = *models::Duration::from_secs_f64(secs);
  e.data = std::move(data);
  return e;
}

// "{"timestamp":..,"duration":..,"data":..}" for request bodies.
inline std::string event_json(std::string_view start, double secs, std::string data = "{}") {
  return fmt::format(R"({{"timestamp":"{}","duration":{},"data":{}}})", start, secs, data);
}

// The body of a chunked answer; nullopt when it ends before the final, empty chunk.
inline std::optional<std::string> dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t len = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (len == 0) return raw.substr(0, 2) == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
    if (raw.size() < len + 2) return std::nullopt;
    out.append(raw.substr(0, len));
    raw.remove_prefix(len + 2);
  }
}

}  // namespace hl::server::testing
