// URL splitting: deciding whether a text is a bare host, and writing the parts.
#include "hl/transform/split_url.h"

#include <string>
#include <string_view>

#include "url.h"

namespace hl::transform {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every label (after one trailing '.' is dropped) is 1..63 ASCII letters, digits and '-',
// starting and ending with a letter or digit.
bool labels_are_dns_like(std::string_view host) {
  // Only one dot goes: "a.b." passes as "a.b", while "a.b.." still ends in an empty label and
  // fails, as does an empty host.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (;;) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || !is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) {
      return false;
    }
    for (char c : label) {
      if (!is_ascii_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the UTF-8 text holds a Unicode White_Space character.
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (is_white_space(url::next_code_point(s, i))) return true;
  }
  return false;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool valid_port_part(std::string_view port) {
  if (port.empty()) return true;
  // `port` still carries its ':', so a lone ":" fails here. The range is not checked: ":99999"
  // passes, and it is the parse of the candidate that refuses it.
  if (port.size() < 2 || port[0] != ':') return false;
  return port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Whether `u`, which has no scheme of its own, reads as host[:port][path]. `candidate` is
// the parse of "http://" + the text.
bool is_bare_host(std::string_view r, const std::optional<url::Url>& candidate) {
  // The authority ends at the same characters as in the parser's reading of an "http" URL, so both
  // judge the same piece of text.
  std::string_view authority = r.substr(0, r.find_first_of("/?\\#"));
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    // Without a closing ']' both host and port stay empty, and the final test then returns false.
    if (close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      port = authority.substr(close + 1);
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // The dot must stand in the text as written as well as in the parsed host. "localhost:8080" has
  // none, so it is parsed whole instead, with "localhost" as its scheme.
  const bool names_domain = host.find('.') != std::string_view::npos && candidate && candidate->host &&
                            candidate->host->find('.') != std::string::npos && labels_are_dns_like(*candidate->host);
  return valid_port_part(port) && authority.find('@') == std::string_view::npos && !has_white_space(authority) &&
         (names_domain || (!host.empty() && host.front() == '['));
}

}  // namespace

void split_url_events(models::Event& event) {
  auto it = event.data.find("url");
  if (it == event.data.end() || !it->is_string()) return;
  const std::string& u = it->get_ref<const std::string&>();

  size_t begin = 0, end = u.size();
  while (begin < end && is_c0_or_space(u[begin])) ++begin;
  while (end > begin && is_c0_or_space(u[end - 1])) --end;
  // Repeats the clean-up that url::parse does on its own input, because is_bare_host reads this
  // text directly.
  std::string r;
  for (char c : std::string_view(u).substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') r.push_back(c);
  }
  if (r.starts_with("//")) r.erase(0, 2);

  auto candidate = url::parse("http://" + r);
  std::optional<url::Url> parsed;
  std::string protocol;
  if (is_bare_host(r, candidate)) {
    parsed = std::move(candidate);
  } else {
    // "//localhost/x" fails here: it is no bare host, and '/' cannot start a scheme. The event
    // then stays as it was.
    parsed = url::parse(u);
    if (parsed) protocol = parsed->scheme;
  }
  if (!parsed) return;

  std::string domain;
  if (parsed->host && !parsed->host->empty()) {
    std::string_view host = *parsed->host;
    while (host.starts_with("www.")) host.remove_prefix(4);
    domain = host;
  } else {
    // Without a host the scheme stands in: "mailto:x" gives the domain "mailto".
    domain = parsed->scheme;
  }
  // `u` refers to a string inside the event's data, so the edit waits until nothing more is read
  // through it; `parsed` owns its strings.
  models::Json& data = event.data.edit();
  data["$protocol"] = std::move(protocol);
  data["$domain"] = std::move(domain);
  data["$path"] = std::move(parsed->path);
  data["$params"] = parsed->query.value_or("");
}

}  // namespace hl::transform
