// Base URLs of clients: parsing "{scheme}://{host}:{port}" as browsers parse http and https
// URLs (the host by the shared host parser), and URL text forms.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "hl/client/client.h"
#include "hl/models/debug_text.h"
#include "hl/models/url_host.h"
#include "url_text.h"

namespace hl::client {

namespace {

// Turns a scheme, host and port into a checked Url and writes URLs back as text. parse_base_url()
// cleans and checks the host, leaves its parsing to the shared host parser and stores the port
// only where it differs from the scheme's default; origin(), str() and debug_string() rely on that
// form. The append functions build the escaped path and query strings, with different rules for
// each.
constexpr char kHex[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

// The percent sign is escaped too, so text that looks encoded already is encoded again: "a%20b"
// becomes "a%2520b". Dots stay, so a segment of "." or ".." comes out unchanged.
void append_path_segment(std::string& path, std::string_view segment) {
  path += '/';
  for (char ch : segment) {
    // Unsigned, so that bytes of 0x80 and above compare as large values and index kHex correctly
    // when they are split into two digits.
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
  // Colons inside brackets belong to an IPv6 address: "[::1]" leaves this at npos, while
  // "localhost:80" stops at 9.
  size_t colon = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') in_brackets = true;
    if (text[i] == ']') in_brackets = false;
    if (text[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  // A colon at the very start means that no host comes before it, so ":80" is an empty host and
  // "localhost:80" an invalid port. The port comes in as its own argument and may not be part of
  // the host.
  if (colon == 0 || text.empty()) return err(std::string("empty host"));
  if (colon != std::string::npos) return err(std::string("invalid port number"));
  Result<models::UrlHost, std::string> parsed = models::parse_url_host(text);
  if (!parsed) return err(parsed.error());

  Url url;
  url.scheme = std::string(scheme);
  url.host_kind = parsed->kind;
  url.host = std::move(parsed->text);
  // For http, port 80 is left out and 5600 is kept. A scheme without a default gives nullopt,
  // which differs from every number, so its port is kept.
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
    // Drops the brackets that the host text carries: "[::1]" has 5 characters, and the 3 from
    // index 1 give "::1".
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
