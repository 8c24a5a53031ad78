// The router on its own: ranks, forwarding, body formats, HEAD, exceptions; and path rules.
#include "endpoints/router.h"

#include <gtest/gtest.h>

#include "endpoints/assets.h"
#include "endpoints/cors.h"
#include "endpoints/util.h"
#include "fixture.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"

namespace hl::server::testing {
// Drives a Router directly, with no socket in between: the harness turns a method, a target and
// headers into a request context, dispatches it and hands back the response. Most handlers answer
// with the name of their route or with a value they read, so the body shows which route won and
// what it received. The remaining tests call helpers beside the router: JSON escaping of error
// messages, refusal of path segments, and lookups in the built-in asset table, which need that
// table to be sorted by byte value.
std::span<const EmbeddedAsset> fixture_assets();
}

namespace hl::server::endpoints {
namespace {

struct RouterHarness {
  RouterHarness() : state(datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {}), {}, "d") {
    // The harness adds catchers under "/api" for 404 and 422 only. They build the JSON bodies that
    // the forwarding test compares.
    router.add_catcher("/api", 404, [](int st, RequestContext& ctx) { return catcher_message(st, ctx).to_response(ctx.request); });
    router.add_catcher("/api", 422, [](int st, RequestContext& ctx) { return catcher_message(st, ctx).to_response(ctx.request); });
  }

  // Splits the target at the first '?': "/q?b=1&a=x" gives the path "/q" and the query "b=1&a=x".
  // Without a '?' the npos length takes the whole target as the path and the query keeps its
  // default.
  Response send(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    for (auto& [k, v] : hdrs) headers.emplace(k, v);
    Request req;
    req.method = method;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.segments = split_segments(req.path);
    // The request holds only a pointer, so the headers live in the harness. They are emptied after
    // dispatch, otherwise a Content-Type from one call would still be there in the next.
    req.headers = &headers;
    RequestLocal local;
    RequestContext ctx{req, local, state, config, cors, nullptr, {}};
    Response r = router.dispatch(ctx);
    headers.clear();
    return r;
  }

  // A route answering its own name and its parameters.
  void named(std::string name, std::string method, std::string base, std::string path,
             std::optional<std::string> format = std::nullopt, std::optional<int> rank = std::nullopt) {
    // The handler captures the name by copy because it runs after this function has returned. It
    // prints path and trailing parameters from ctx.params, one " key=value" for each value.
    router.add({name, method, base, path, format, rank, [name](RequestContext& ctx) {
                  std::string body = name;
                  for (const auto& [k, v] : ctx.params)
                    for (const auto& s : v) body += " " + k + "=" + s;
                  return Outcome::success(Response::with(200, "text/plain", body));
                }});
  }

  ServerState state;
  HLConfig config = HLConfig::defaults_for("default");
  CorsOptions cors;
  Router router;
  httplib::Headers headers;
};

TEST(Router, RanksStaticBeforeDynamicAndExplicitRankLast) {
  RouterHarness h;
  // Registered first on purpose: "count" has to win by its static last segment, not by its place
  // in the list. The explicit rank 1 puts this route behind it.
  h.named("single", "GET", "/api/0/buckets", "/<bucket_id>/events/<event_id>?<_unused..>", std::nullopt, 1);
  h.named("count", "GET", "/api/0/buckets", "/<bucket_id>/events/count?<start>&<end>");
  h.named("list", "GET", "/api/0/buckets", "/");
  h.named("one", "GET", "/api/0/buckets", "/<bucket_id>");
  // Neither start nor end is sent, so declared query parameters do not decide whether a route
  // matches.
  EXPECT_EQ(h.send("GET", "/api/0/buckets/b/events/count").body, "count bucket_id=b");
  EXPECT_EQ(h.send("GET", "/api/0/buckets/b/events/7?x=1").body, "single bucket_id=b event_id=7");
  EXPECT_EQ(h.send("GET", "/api/0/buckets").body, "list");
  EXPECT_EQ(h.send("GET", "/api/0/buckets/").body, "list");
  // Empty segments are dropped, and "%2F" is decoded only after the split, so "a/b" stays one
  // bucket id.
  EXPECT_EQ(h.send("GET", "//api/0//buckets/a%2Fb").body, "one bucket_id=a/b");
  EXPECT_EQ(h.send("DELETE", "/api/0/buckets/b").status, 404);
}

TEST(Router, ForwardingKeepsTheLastStatusAndFailuresStopRouting) {
  RouterHarness h;
  h.router.add({"strict", "GET", "/api/x", "/<id>", std::nullopt, std::nullopt, [](RequestContext& ctx) {
                  auto id = ctx.param("id");
                  // A missing id or one with a non-digit forwards instead of failing, which lets
                  // lower-ranked routes try. None exists for "abc", so the 422 of the forward is
                  // the answer, not a 404.
                  if (!id || id->find_first_not_of("0123456789") != std::string::npos) return Outcome::forward(422);
                  return Outcome::success(Response::with(200, "text/plain", "int"));
                }});
  EXPECT_EQ(h.send("GET", "/api/x/12").body, "int");
  Response r = h.send("GET", "/api/x/abc");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"message\":\"Unprocessable Entity\"}");

  h.router.add({"guard", "POST", "/api/g", "/", std::nullopt, std::nullopt, [](RequestContext& ctx) {
                  // The catcher appends this text to the reason phrase, after a colon.
                  ctx.local.guard_message.set("parse error: expected value at line 1 column 1");
                  return Outcome::failure(422);
                }});
  // Rank 5 places this route behind the guard. It would answer 200 if a failure went on to the
  // next route as a forward does.
  h.named("never", "POST", "/api/g", "/", std::nullopt, 5);
  EXPECT_EQ(h.send("POST", "/api/g").body,
            "{\"message\":\"Unprocessable Entity: parse error: expected value at line 1 column 1\"}");
}

TEST(Router, BodyFormatsChooseBetweenRoutes) {
  RouterHarness h;
  h.named("json", "POST", "/api/0/import", "/", "application/json");
  h.named("form", "POST", "/api/0/import", "/", "multipart/form-data");
  EXPECT_EQ(h.send("POST", "/api/0/import", {{"Content-Type", "application/json"}}).body, "json");
  // The media type is compared without regard to case, and parameters after ';' are ignored.
  EXPECT_EQ(h.send("POST", "/api/0/import", {{"Content-Type", "Application/JSON; charset=utf-8"}}).body, "json");
  EXPECT_EQ(h.send("POST", "/api/0/import", {{"Content-Type", "multipart/form-data; boundary=x"}}).body, "form");
  EXPECT_EQ(h.send("POST", "/api/0/import", {{"Content-Type", "text/csv"}}).status, 404);
  // Both routes declare a format, so a request without a Content-Type matches neither.
  EXPECT_EQ(h.send("POST", "/api/0/import").status, 404);
}

TEST(Router, HeadFallsBackToGetAndExceptionsAnswer500) {
  RouterHarness h;
  h.named("get", "GET", "/", "/x");
  EXPECT_EQ(h.send("HEAD", "/x").body, "get");
  h.router.add({"boom", "GET", "/api", "/boom", std::nullopt, std::nullopt,
                [](RequestContext&) -> Outcome { throw std::runtime_error("unexpected"); }});
  // Must exist before the request is sent. The exception text goes to the log, while the client
  // sees only the generic message.
  hl::server::testing::ScopedLogCapture logs;
  Response r = h.send("GET", "/api/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "{\"message\":\"Internal Server Error\"}");
  EXPECT_TRUE(logs->contains("unexpected"));
}

TEST(Router, QueryValuesAreDecoded) {
  RouterHarness h;
  h.router.add({"q", "GET", "/", "/q?<a>", std::nullopt, std::nullopt, [](RequestContext& ctx) {
                  return Outcome::success(Response::with(200, "text/plain", ctx.query("a").value_or("<none>")));
                }});
  // '+' becomes a space and "%21" becomes '!'. The value is found by name, though b comes first.
  EXPECT_EQ(h.send("GET", "/q?b=1&a=x+y%21").body, "x y!");
  EXPECT_EQ(h.send("GET", "/q").body, "<none>");
}

TEST(ErrorJson, MessagesAreEscaped) {
  Request req;
  Response r = HttpErrorJson{400, "a \"q\" \\ b\nc"}.to_response(req);
  EXPECT_EQ(r.body, "{\"message\":\"a \\\"q\\\" \\\\ b\\nc\"}");
  EXPECT_EQ(r.status, 400);
}

TEST(PathRules, UnsafeSegmentsAreRefused) {
  using V = std::vector<std::string>;
  EXPECT_EQ(safe_relative_path(V{"a", "b.css"}), std::filesystem::path("a/b.css"));
  // The last entry gives its length because a plain literal would end at the NUL and become the
  // harmless "a".
  for (const V& bad : {V{".."}, V{"."}, V{".git"}, V{"a", "..", "b"}, V{"a/b"}, V{"a\\b"}, V{std::string("a\0b", 3)}})
    EXPECT_FALSE(safe_relative_path(bad)) << bad.back();
}

TEST(EmbeddedTable, SortedAndSearchedBytewise) {
  auto table = hl::server::testing::fixture_assets();
  ASSERT_EQ(table.size(), 11u);
  // Strictly less, so the check rules out duplicate paths as well as wrong order.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  EXPECT_EQ(table.front().path, "css/B.css");  // upper case sorts before lower case
  // A backslash in the requested path finds the entry stored with a forward slash.
  const EmbeddedAsset* e = embedded_asset_lookup(table, "css\\app.css");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes(), "body{}");
  EXPECT_EQ(embedded_asset_lookup(table, "css/APP.css"), nullptr);
  EXPECT_EQ(embedded_asset_lookup(table, "css/app.cs"), nullptr);
  EXPECT_EQ(embedded_asset_lookup(table, ".gitkeep"), nullptr);
  EXPECT_EQ(load_asset(std::nullopt, "js/app.js", table), std::optional<std::string>("x();"));
  EXPECT_EQ(content_type_for("a/b.SVG"), "image/svg+xml");
  EXPECT_EQ(content_type_for("a/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.woff"), "application/font-woff");
}

}  // namespace
}  // namespace hl::server::endpoints
