// The basic URL parser's state machine, opaque hosts and the percent-encode sets it needs;
// IPv6, IPv4 and domain hosts come from the shared host parser (hl/models/url_host.h).
//
// The parser walks UTF-8 bytes rather than code points. That gives the same result
// everywhere: bytes of non-ASCII characters are never syntax, and every percent-encode set
// holds all code points above U+007E, so encoding a character is encoding each of its bytes.
#include "url.h"

#include <vector>

#include "hl/models/text.h"
#include "hl/models/url_host.h"

namespace hl::transform::url {

namespace {

// Lies outside 0..255, so it cannot be mistaken for an input byte; this is why the parser holds
// the current byte in an int.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ---- percent-encode sets (applied to bytes) ----

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// The query set is the base of the special-query and path sets. '%' is in none of them, so escapes
// already in the input pass through unchanged: "%20" does not become "%2520".
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}

template <class InSet>
void percent_encode_append(std::string& out, std::string_view bytes, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b)) {
      out.push_back('%');
      // High half first: byte 0xC3 becomes "%C3", from indexes 12 and 3.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  size_t len = models::utf8_sequence_length(s, i);
  auto b0 = static_cast<unsigned char>(s[i]);
  // A length of 0 marks a byte that starts no well-formed sequence. Advancing by one keeps callers
  // that loop until the end of the text from standing still.
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  // Indexed by sequence length; the mask strips the length bits from the lead byte. For the bytes
  // C3 A9 the length is 2, C3 & 1F gives 03, and (03 << 6) | 29 gives U+00E9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b0 & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

namespace {

// ---- hosts ----

bool is_forbidden_host_byte(unsigned char b) {
  // '%' is not listed, so an opaque host may hold percent escapes, which are kept as written.
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Opaque hosts belong to schemes that are not special. They get no domain or IPv4 reading and keep
// their letter case; the text is only checked and escaped.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (char ch : in) {
    if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  std::string out;
  percent_encode_append(out, in, in_c0_control_set);
  return out;
}

// The host parser; returns the serialised host. IPv6 addresses and the hosts of special
// URLs are read by the shared host parser.
std::optional<std::string> parse_host(std::string_view in, bool is_opaque) {
  // A leading '[' sends the text to the shared parser even for an opaque host, because IPv6
  // addresses are read alike for every scheme. The test for empty must come before front().
  if (is_opaque && (in.empty() || in.front() != '[')) return parse_opaque_host(in);
  auto host = models::parse_url_host(in);
  if (!host) return std::nullopt;
  return std::move(host->text);
}

// ---- the state machine ----

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is named apart because it has no default port, which is how the other special schemes are
// recognised.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Escaped dots count as dots, in either letter case: the path "/a/%2E%2e/b" becomes "/b". The
// comparison works because the path state leaves '%' alone while it fills the buffer.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
};

}  // namespace

// Runs a state machine over the cleaned input, one byte a round, plus a round for the end of
// input. A state that meets a byte belonging to the next state steps `p` back, so that the loop's
// ++p delivers the same byte again. `buffer` collects the piece being read and has to be emptied
// before a state that starts a new piece. Failures return at once, so a half-filled Url does not
// get out.
std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and line break.
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char ch : models::utf8_lossy_per_byte(raw.substr(begin, end - begin))) {
    if (ch != '\t' && ch != '\n' && ch != '\r') input.push_back(ch);
  }

  Url url;
  std::vector<std::string> path;  // segments, unless `opaque`
  bool opaque = false;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false;
  State state = State::SchemeStart;
  auto remaining_starts_with = [&](size_t p, char ch) { return p + 1 < input.size() && input[p + 1] == ch; };
  auto special = [&] { return is_special(url.scheme); };
  auto shorten_path = [&] {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };

  for (size_t p = 0;; ++p) {
    const int c = p < input.size() ? static_cast<int>(static_cast<unsigned char>(input[p])) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return std::nullopt;  // no scheme, and there is no base URL
        buffer.push_back(lower(static_cast<char>(c)));
        state = State::Scheme;
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          // A moved-from string holds an unspecified value, so the buffer is cleared explicitly
          // before it is reused. special() reads url.scheme and is meaningful only from here on.
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Something like "mailto:x": no host is set, and the path is written straight to
            // url.path instead of being split into segments.
            opaque = true;
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          at_sign_seen = true;  // user name and password are not kept
          // Clearing at every '@' leaves just the bytes after the last one, so the step back below
          // lands on the host and not on the user name.
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // The colons inside "[::1]" belong to the address; one outside brackets starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after every digit, so the number cannot overflow: it is at most 65535 * 10
              // + 9 before the test. Leading zeros do no harm; "00080" is 80.
              if (port > 65535) return std::nullopt;
            }
            // For a scheme without a default the comparison is with an empty optional, which
            // differs from every number, so the port is kept.
            if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        // From here on a file URL has a host value, even when the text names none, as in
        // "file:/x".
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer goes on as the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // A file URL that names this machine gets the same host as one that names none.
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          p = input.size();  // the fragment is not kept and cannot fail
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end leaves a trailing slash: "/a/b/.." becomes "/a/". If a
            // slash follows, the next segment supplies it.
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path.emplace_back();
          } else {
            // Only the first segment can be a drive, and "C|" is normalised to "C:". shorten_path
            // relies on this form to recognise it.
            if (url.scheme == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            // The optional must hold a string before the query state appends through it.
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            p = input.size();  // stop: the fragment is not kept
          }
        } else {
          // Bytes are escaped as they enter the buffer, so the tests for dot segments and drives
          // above see the escaped text.
          percent_encode_append(buffer, std::string_view(&input[p], 1), in_path_set);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          p = input.size();
        } else if (c != kEof) {
          // Opaque paths get the smallest set and no dot handling: inner spaces and ".." stay as
          // they are.
          percent_encode_append(url.path, std::string_view(&input[p], 1), in_c0_control_set);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The single quote is the one difference between the sets: "q='x'" becomes "q=%27x%27"
          // for http and stays unchanged for "foo".
          if (special()) {
            percent_encode_append(*url.query, buffer, in_special_query_set);
          } else {
            percent_encode_append(*url.query, buffer, in_query_set);
          }
          buffer.clear();
          p = input.size();
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
    }
    // The state saw the EOF (or parsing stopped at a fragment). A state that stepped back
    // from the EOF sees it once more in the next round.
    if (p == input.size()) break;
  }

  // Each segment brings its own leading slash, so "a" followed by an empty segment gives "/a/". An
  // opaque path is already in url.path.
  if (!opaque) {
    for (const auto& segment : path) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  return url;
}

}  // namespace hl::transform::url
