// Base URLs of clients: parsing "{scheme}://{host}:{port}" as browsers parse http and https
// URLs (host canonicalisation, IPv4 number forms, IPv6, IDNA), and URL text forms.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hl/client/lib.h"
#include "hl/models/debug_text.h"
#include "url_text.h"

namespace hl::client {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix); nullopt
// when it is not a number. Values above 2^32 are clamped, which keeps them invalid.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > (uint64_t{1} << 32)) value = (uint64_t{1} << 32) + 1;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string format_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Lower-case hex pieces; the first longest run of two or more zero pieces becomes "::".
std::string format_ipv6(const std::array<uint16_t, 8>& pieces) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

struct Host {
  Url::HostKind kind;
  std::string text;
};

Result<Host, std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err(std::string("invalid IPv6 address"));
    std::string inner(input.substr(1, input.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (inner.find('%') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
      return err(std::string("invalid IPv6 address"));
    }
    std::array<uint16_t, 8> pieces{};
    for (size_t i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return Host{Url::HostKind::Ipv6, "[" + format_ipv6(pieces) + "]"};
  }

  std::string domain = percent_decode(input);
  std::string ascii;
  bool all_ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (all_ascii) {
    for (char c : domain) ascii += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return err(std::string("invalid international domain name"));
    ascii = out;
    idn2_free(out);
  }
  if (ascii.empty()) return err(std::string("empty host"));
  for (char c : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return err(std::string("invalid domain character"));
  }
  if (ends_in_number(ascii)) {
    std::optional<uint32_t> v4 = parse_ipv4(ascii);
    if (!v4) return err(std::string("invalid IPv4 address"));
    return Host{Url::HostKind::Ipv4, format_ipv4(*v4)};
  }
  return Host{Url::HostKind::Domain, std::move(ascii)};
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

void append_path_segment(std::string& path, std::string_view segment) {
  path += '/';
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"#%/<>?\\`{}").find(ch) != std::string_view::npos) {
      append_percent(path, c);
    } else {
      path += ch;
    }
  }
}

namespace {
void append_form_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(ch) || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
}
}  // namespace

void append_form_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  append_form_text(query, key);
  query += '=';
  append_form_text(query, value);
}

Result<Url, std::string> parse_base_url(std::string_view scheme, std::string_view host, uint16_t port) {
  // As the URL parser does: tabs and line breaks vanish from the input.
  std::string text;
  for (char c : host) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // The authority ends at the first ":" outside brackets; whatever follows must be the port.
  bool in_brackets = false;
  size_t colon = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') in_brackets = true;
    if (text[i] == ']') in_brackets = false;
    if (text[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  if (colon == 0 || text.empty()) return err(std::string("empty host"));
  if (colon != std::string::npos) return err(std::string("invalid port number"));
  Result<Host, std::string> parsed = parse_host(text);
  if (!parsed) return err(parsed.error());

  Url url;
  url.scheme = std::string(scheme);
  url.host_kind = parsed->kind;
  url.host = std::move(parsed->text);
  if (default_port(scheme) != port) url.port = port;
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::str() const {
  std::string out = origin() + path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::debug_string() const {
  std::string host_debug;
  switch (host_kind) {
    case HostKind::Domain: host_debug = "Domain(" + models::debug_quoted(host) + ")"; break;
    case HostKind::Ipv4: host_debug = "Ipv4(" + host + ")"; break;
    case HostKind::Ipv6: host_debug = "Ipv6(" + host.substr(1, host.size() - 2) + ")"; break;
  }
  return fmt::format(
      "Url {{ scheme: {}, cannot_be_a_base: false, username: \"\", password: None, host: Some({}), port: {}, "
      "path: {}, query: {}, fragment: None }}",
      models::debug_quoted(scheme), host_debug, port ? fmt::format("Some({})", *port) : "None",
      models::debug_quoted(path), query ? "Some(" + models::debug_quoted(*query) + ")" : "None");
}

bool Url::is_loopback() const {
  switch (host_kind) {
    case HostKind::Domain: return host == "localhost" || host == "localhost.";
    case HostKind::Ipv4: return host.rfind("127.", 0) == 0;
    case HostKind::Ipv6: return host == "[::1]";
  }
  return false;
}

}  // namespace hl::client
