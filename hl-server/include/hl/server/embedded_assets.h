// The dashboard files built into the program: a table sorted by path in byte order.
#pragma once

#include <span>
#include <string_view>

namespace hl::server {

struct EmbeddedAsset {
  std::string_view path;  // relative, forward slashes: "index.html", "js/app.js"
  const char* begin;      // read-only data
  const char* end;

  std::string_view bytes() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// Every file of hl-webui/dist at build time (generated).
std::span<const EmbeddedAsset> builtin_assets();

}  // namespace hl::server
