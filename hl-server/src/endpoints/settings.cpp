// Settings handlers: values are stored as compact JSON text in the datastore's key-value
// table under "settings." + key; writing or deleting "privacy_filters" reloads the
// datastore's privacy rules.
#include "endpoints/settings.h"

#include <string>

#include "endpoints/util.h"
#include "hl/datastore/datastore.h"
#include "hl/datastore/privacy.h"
#include "hl/models/json.h"
#include "hl/server/endpoints/server.h"

namespace hl::server::endpoints {
namespace {

using datastore::DatastoreError;

constexpr std::string_view kTarget = "hl_server::endpoints::settings";
constexpr std::string_view kPrefix = "settings.";
constexpr std::string_view kPrivacyFilters = "settings.privacy_filters";
constexpr size_t kMaxKeyBytes = 127;

// The stored key, or the 400 for a key of 128 bytes or more.
hl::Result<std::string, HttpErrorJson> settings_key(const RequestContext& ctx) {
  std::string key = ctx.param("key").value_or(std::string());
  if (key.size() > kMaxKeyBytes) return hl::err(HttpErrorJson{400, "Too long key"});
  return std::string(kPrefix) + key;
}

void reload_if_privacy(const RequestContext& ctx, const std::string& stored_key) {
  if (stored_key == kPrivacyFilters) (void)ctx.state.datastore.reload_privacy_filters();
}

Outcome settings_get(RequestContext& ctx) {
  auto rows = ctx.state.datastore.get_key_values(std::string(kPrefix) + "%");
  if (!rows) return answer_error(rows.error(), ctx);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text] : *rows) {
    auto value = models::parse_json(text);
    // Only a writer outside these routes can leave text that is not JSON.
    if (!value) return Outcome::failure(500);
    std::string_view name = key;
    if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
    if (!first) out.push_back(',');
    first = false;
    models::append_json_string(out, name);
    out.push_back(':');
    models::append_json_text(out, *value);
  }
  out.push_back('}');
  return answer_json(std::move(out));
}

Outcome setting_get(RequestContext& ctx) {
  auto key = settings_key(ctx);
  if (!key) return answer_error(key.error(), ctx);
  auto text = ctx.state.datastore.get_key_value(*key);
  if (!text) {
    if (text.error().kind() == DatastoreError::Kind::NoSuchKey) return answer_json("null");
    return answer_error(text.error(), ctx);
  }
  auto value = models::parse_json(*text);
  if (!value) return Outcome::failure(500);
  return answer_json(models::to_json_text(*value));
}

Outcome setting_set(RequestContext& ctx) {
  auto value = read_json_body(ctx, "ApiJson < Value >", kTarget, [](std::string_view t) { return models::parse_json(t); });
  if (!value) return std::move(value.error());
  auto key = settings_key(ctx);
  if (!key) return answer_error(key.error(), ctx);
  std::string text = models::to_json_text(*value);
  // A rule list the datastore cannot load would be stored and then silently ignored, leaving
  // the previous rules in force: refuse it instead.
  if (*key == kPrivacyFilters)
    if (auto valid = datastore::validate_privacy_filters(text); !valid)
      return answer_error(HttpErrorJson{400, valid.error()}, ctx);
  auto stored = ctx.state.datastore.set_key_value(*key, text);
  if (!stored) return answer_error(stored.error(), ctx);
  reload_if_privacy(ctx, *key);
  return answer_empty(201);
}

Outcome setting_delete(RequestContext& ctx) {
  auto key = settings_key(ctx);
  if (!key) return answer_error(key.error(), ctx);
  auto deleted = ctx.state.datastore.delete_key_value(*key);
  if (!deleted) return answer_error(deleted.error(), ctx);
  reload_if_privacy(ctx, *key);
  return answer_empty();
}

}  // namespace

void mount_settings_routes(Router& r) {
  const std::string base = "/api/0/settings";
  r.add({"settings_get", "GET", base, "/", std::nullopt, std::nullopt, settings_get});
  r.add({"setting_get", "GET", base, "/<key>", std::nullopt, std::nullopt, setting_get});
  r.add({"setting_set", "POST", base, "/<key>", std::string("application/json"), std::nullopt, setting_set});
  r.add({"setting_delete", "DELETE", base, "/<key>", std::nullopt, std::nullopt, setting_delete});
}

}  // namespace hl::server::endpoints
