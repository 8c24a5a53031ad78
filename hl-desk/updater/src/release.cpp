// Reading the release description and comparing semantic versions.
#include "hl/updater/release.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace hl::updater {

namespace {

// Parses semantic versions, orders them, and reads the JSON release description into a Release
// holding the package for one target. parse_version cuts the text into core, pre-release and build
// parts with the small helpers, and the comparison relies on the identifiers having passed those
// checks. parse_release uses parse_version for the release's own version and stops at the first
// problem with an error text naming it.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric identifier: digits, no leading zero (unless it is "0"), fits u64.
std::optional<uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  // from_chars reports overflow through ec, so 18446744073709551616, one above the u64 maximum,
  // gives nullopt rather than a wrapped value.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// identifier and number checks then reject these, so stray dots make a version invalid.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// Orders by major, minor and patch, then by pre-release. Build metadata takes no part, so 1.0.0+a
// and 1.0.0+b compare as equal here.
std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // With equal cores, the version without a pre-release is the greater: for 1.0.0 against
  // 1.0.0-rc.1 this compares true with false.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    // In a parsed version nullopt means the identifier has a letter or hyphen, since parse_version
    // refuses digits that don't fit. Numbers compare by value, so rc.9 sorts before rc.10.
    const auto a = numeric(pre[i]), b = numeric(o.pre[i]);
    if (a && b) {
      if (auto c = *a <=> *b; c != 0) return c;
    } else if (a || b) {
      return a ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = pre[i].compare(o.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list is greater: alpha comes before alpha.1.
  return pre.size() <=> o.pre.size();
}

Result<Version, std::string> parse_version(std::string_view text) {
  const auto bad = [&] { return hl::err(fmt::format("invalid version \"{}\"", text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // The build part is cut off first because it may contain hyphens. "v1.2.3-rc.1+b-5" loses the v,
  // then gives build "b-5", pre-release "rc" and "1", and core "1.2.3".
  if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(s.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad();
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(s.substr(dash + 1), '.')) {
      // Digit-only pre-release identifiers must also be valid numbers, so "rc.01" is refused,
      // while the build part may contain "01".
      if (!identifier_chars(id) || (all_digits(id) && !numeric(id))) return bad();
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3) return bad();
  const auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
  if (!a || !b || !c) return bad();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

Result<Release, std::string> parse_release(std::string_view description, std::string_view target) {
  using nlohmann::json;
  // The last argument turns exceptions off; malformed text yields a discarded value, tested next.
  json doc = json::parse(description.begin(), description.end(), nullptr, false);
  if (doc.is_discarded()) return hl::err(std::string("release description is not valid JSON"));
  if (!doc.is_object()) return hl::err(std::string("release description is not a JSON object"));

  // Returns a pointer into the given object, not a copy, so it is valid only while doc lives and
  // stays unchanged.
  const auto member = [](const json& obj, const char* name, std::string_view where) -> Result<const json*, std::string> {
    auto it = obj.find(name);
    if (it == obj.end()) return hl::err(fmt::format("release description: {}member \"{}\" is missing", where, name));
    return &*it;
  };
  const auto text = [&](const json& obj, const char* name, std::string_view where) -> Result<std::string, std::string> {
    auto m = member(obj, name, where);
    if (!m) return hl::err(m.error());
    if (!(*m)->is_string())
      return hl::err(fmt::format("release description: {}member \"{}\" is not a string", where, name));
    return (*m)->get<std::string>();
  };

  Release r;
  auto version = text(doc, "version", "");
  if (!version) return hl::err(version.error());
  r.version = *version;
  auto parsed = parse_version(r.version);
  if (!parsed) return hl::err("release description: " + parsed.error());
  r.parsed = std::move(*parsed);

  // Notes are optional: a missing or null member leaves r.notes as it was constructed, but another
  // type is an error.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return hl::err(std::string("release description: member \"notes\" is not a string"));
    r.notes = it->get<std::string>();
  }

  auto packages = member(doc, "packages", "");
  if (!packages) return hl::err(packages.error());
  if (!(*packages)->is_array()) return hl::err(std::string("release description: member \"packages\" is not an array"));
  for (const json& p : **packages) {
    if (!p.is_object()) return hl::err(std::string("release description: a package is not a JSON object"));
    auto t = text(p, "target", "package ");
    if (!t) return hl::err(t.error());
    // Packages for other targets are skipped before their url, size and signature are read, so
    // faults in those don't matter. The first match is returned, and later entries aren't looked
    // at.
    if (*t != target) continue;
    Package pkg;
    pkg.target = std::move(*t);
    auto url = text(p, "url", "package ");
    if (!url) return hl::err(url.error());
    pkg.url = std::move(*url);
    auto size = member(p, "size", "package ");
    if (!size) return hl::err(size.error());
    // Negative numbers and fractions are refused, including 5.0, which the JSON library stores as
    // a float.
    if (!(*size)->is_number_unsigned() && !((*size)->is_number_integer() && (*size)->get<int64_t>() >= 0))
      return hl::err(std::string("release description: package member \"size\" is not an unsigned integer"));
    pkg.size = (*size)->get<uint64_t>();
    auto sig = text(p, "signature", "package ");
    if (!sig) return hl::err(sig.error());
    pkg.signature = std::move(*sig);
    r.package = std::move(pkg);
    return r;
  }
  return hl::err(fmt::format("release description has no package for target {}", target));
}

}  // namespace hl::updater
