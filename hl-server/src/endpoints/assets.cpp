// Dashboard files from the asset folder or the built-in table, and custom static folders.
#include "endpoints/assets.h"


#include <algorithm>

#include "hl/platform/files.h"
#include "hl/server/endpoints/server.h"
#include "hl/models/text.h"

namespace hl::server::endpoints {
namespace fs = std::filesystem;

namespace {

// Requests for dashboard files become a relative path, which load_asset looks up first in the
// optional asset folder and then in the built-in table; content_type_for picks the media type from
// the extension. Custom folders under /pages/ skip the table and read from disk alone. Paths taken
// from a request pass two checks: safe_relative_path judges the segments as text, and
// read_file_inside judges where the resolved file really lies. The handlers capture the table as a
// span, so its entries must outlive the router.
constexpr std::string_view kDocsSite = "https://hourloom.app/docs";

// `inner` lies at or below `outer` (both canonical).
bool within(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not characters: /srv/web contains /srv/web/js but not
  // /srv/web2. When outer is used up without a difference, inner is equal to it or below it.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Single quotes pass through unchanged, so the result suits element text or a double-quoted
// attribute, not a single-quoted one.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Outcome serve_route(RequestContext& ctx, const fs::path& relative, std::span<const EmbeddedAsset> table) {
  auto found = serve_asset(relative, ctx.state.asset_path, table);
  // A well-formed path with no file behind it ends here as a failure, whereas the callers forward
  // a path whose segments were refused.
  if (!found) return Outcome::failure(404);
  return Outcome::success(Response::with(200, std::move(found->first), std::move(found->second)));
}

}  // namespace

std::optional<fs::path> safe_relative_path(const std::vector<std::string>& segments) {
  fs::path out;
  for (const auto& s : segments) {
    if (s.empty() || s == "." || s == ".." || s.front() == '.') return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop before it.
    if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    out /= s;
  }
  // No segments give an empty path, not nullopt; the static folder handler relies on this to serve
  // its top-level index.html.
  return out;
}

std::optional<std::string> read_file_inside(const fs::path& folder, const fs::path& relative) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // canonical needs an existing file, so a missing one leaves through ec. It also resolves links
  // and "..", which is why the containment test must come after it. An absolute relative argument
  // would replace root in the join, and the same test rejects it unless it points inside.
  fs::path file = fs::canonical(root / relative, ec);
  if (ec || !within(root, file)) return std::nullopt;
  platform::FileRead how;
  // The path is already resolved, so a link met at this point appeared after the check and must
  // not be followed.
  how.follow_links = false;
  how.regular_only = true;
  auto content = platform::read_file(file, how);
  if (!content) return std::nullopt;
  return std::move(*content);
}

const EmbeddedAsset* embedded_asset_lookup(std::span<const EmbeddedAsset> table, std::string_view name) {
  std::string key(name);
  // Table paths use forward slashes, while a path turned into text on Windows has backslashes.
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& e, const std::string& k) { return e.path < k; });
  // lower_bound gives the first entry not less than the key, which may be a different path: with
  // "js/app.js" and "logo.png" stored, "js/b.js" lands on "logo.png".
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string> load_asset(const std::optional<fs::path>& folder, std::string_view name,
                                      std::span<const EmbeddedAsset> table) {
  // The fallback works per file, so a folder holding just some of the files overrides those and
  // leaves the rest to the table. An empty file in the folder still counts as found.
  if (folder)
    if (auto bytes = read_file_inside(*folder, fs::path(name))) return bytes;
  if (const auto* e = embedded_asset_lookup(table, name)) return std::string(e->bytes());
  return std::nullopt;
}

std::string content_type_for(const fs::path& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"mjs", "text/javascript"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "application/font-sfnt"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "application/font-woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
  };
  std::string ext = path.extension().string();
  // A size below 2 means no extension or a lone dot. A name such as ".css" counts as having no
  // extension, while "LOGO.PNG" is lowered to "png" and matches.
  if (ext.size() < 2 || !models::valid_utf8(ext)) return "application/octet-stream";
  ext = models::to_lower_ascii(ext.substr(1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::optional<std::pair<std::string, std::string>> serve_asset(const fs::path& relative,
                                                               const std::optional<fs::path>& folder,
                                                               std::span<const EmbeddedAsset> table) {
  auto bytes = load_asset(folder, relative.string(), table);
  if (!bytes) return std::nullopt;
  return std::make_pair(content_type_for(relative), std::move(*bytes));
}

std::string webui_missing_page(const std::optional<fs::path>& folder) {
  std::string checked = folder ? html_escape(folder->string()) : "(none; --webpath not set)";
  return "<!DOCTYPE html><html><head><title>Hourloom: web UI missing</title></head><body><h1>The web UI is not "
         "installed</h1><p>hl-server is running, but this build has no <code>index.html</code>, neither embedded nor "
         "in the <code>--webpath</code> directory that was checked: <code>" +
         checked +
         "</code>.</p><p>The API still works: <a href=\"/api/0/info\">/api/0/info</a>. Build with "
         "<code>HL_WEBUI_DIR</code> pointing at a built hl-webui, or pass <code>--webpath</code>. See the <a href=\"" +
         std::string(kDocsSite) + "\">docs</a>.</p></body></html>";
}

void mount_dashboard(Router& router, std::span<const EmbeddedAsset> table) {
  router.add({"root_index", "GET", "/", "/", std::nullopt, std::nullopt, [table](RequestContext& ctx) {
                if (auto bytes = load_asset(ctx.state.asset_path, "index.html", table))
                  return Outcome::success(Response::with(200, "text/html; charset=utf-8", std::move(*bytes)));
                return Outcome::success(
                    Response::with(503, "text/html; charset=utf-8", webui_missing_page(ctx.state.asset_path)));
              }});
  for (std::string file : {"favicon.ico", "dark.css", "logo.png", "manifest.json"}) {
    // The last branch takes whatever the others did not match, so a file added to the list needs a
    // branch of its own to get its own route name.
    std::string name = "root_" + (file == "favicon.ico" ? std::string("favicon")
                                  : file == "dark.css"  ? std::string("dark")
                                  : file == "logo.png"  ? std::string("logo")
                                                        : std::string("manifest"));
    router.add({name, "GET", "/", "/" + file, std::nullopt, std::nullopt,
                [table, file](RequestContext& ctx) { return serve_route(ctx, file, table); }});
  }
  for (std::string folder : {"fonts", "css", "js", "static"}) {
    router.add({"root_" + folder, "GET", "/", "/" + folder + "/<file..>", std::nullopt, std::nullopt,
                [table, folder](RequestContext& ctx) {
                  auto rel = safe_relative_path(*ctx.rest("file"));
                  if (!rel) return Outcome::forward(404);
                  // For /js/app.js the rest is "app.js"; putting the folder back gives
                  // "js/app.js", the form in which the table and the asset folder know it.
                  return serve_route(ctx, fs::path(folder) / *rel, table);
                }});
  }
}

void mount_static_folder(Router& router, const std::string& name, const fs::path& folder) {
  router.add({"custom_static:" + name, "GET", "/pages/" + name, "/<path..>", std::nullopt, 10,
              [folder](RequestContext& ctx) {
                auto rel = safe_relative_path(*ctx.rest("path"));
                if (!rel) return Outcome::forward(404);
                fs::path target = *rel;
                std::error_code ec;
                // Must run before the read and the type lookup: a directory then yields its
                // index.html with an HTML type. A missing target is no directory, stays as it is
                // and fails in the read below.
                if (fs::is_directory(folder / target, ec)) target /= "index.html";
                auto bytes = read_file_inside(folder, target);
                if (!bytes) return Outcome::forward(404);
                return Outcome::success(Response::with(200, content_type_for(target), std::move(*bytes)));
              }});
}

}  // namespace hl::server::endpoints
