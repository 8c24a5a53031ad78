// The web dashboard: lookup in the asset folder and the built-in table, content types, the
// nine dashboard routes and the custom static folders under /pages/.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "endpoints/router.h"
#include "hl/server/embedded_assets.h"

namespace hl::server::endpoints {

// Joins path-parameter segments into a relative path; nullopt when a segment is ".", "..",
// starts with ".", or holds "/", "\" or NUL.
std::optional<std::filesystem::path> safe_relative_path(const std::vector<std::string>& segments);

// Reads `folder/relative` when the file resolves (links followed) to a regular file inside
// the folder; nullopt otherwise.
std::optional<std::string> read_file_inside(const std::filesystem::path& folder, const std::filesystem::path& relative);

const EmbeddedAsset* embedded_asset_lookup(std::span<const EmbeddedAsset> table, std::string_view name);
std::optional<std::string> load_asset(const std::optional<std::filesystem::path>& folder, std::string_view name,
                                      std::span<const EmbeddedAsset> table);
// The media type for a path's extension; "application/octet-stream" when unknown or none.
std::string content_type_for(const std::filesystem::path& path);
std::optional<std::pair<std::string, std::string>> serve_asset(const std::filesystem::path& relative,
                                                               const std::optional<std::filesystem::path>& folder,
                                                               std::span<const EmbeddedAsset> table);

// The 503 page shown when neither source has index.html.
std::string webui_missing_page(const std::optional<std::filesystem::path>& folder);

void mount_dashboard(Router& router, std::span<const EmbeddedAsset> table);
// GET /pages/<name>/<path..>, ranked after the application's routes (10).
void mount_static_folder(Router& router, const std::string& name, const std::filesystem::path& folder);

}  // namespace hl::server::endpoints
