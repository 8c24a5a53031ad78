// The host parser of special URLs: IPv6 addresses, domains through ICU's UTS #46
// processing, and IPv4 addresses in all their number forms.
#include "hl/models/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "hl/models/text.h"

namespace hl::models {
namespace {

// Turns the host part of a URL into its normalized form and kind. Bracketed input goes to the IPv6
// parser and is written back in compressed form. Other input is percent-decoded, repaired to valid
// UTF-8 and mapped to ASCII, and only then checked for forbidden bytes and tested for being an
// IPv4 address. That order matters, because decoding and mapping can themselves produce such bytes
// or digits. The end marker -1 lies outside the byte range, so the character tests below reject
// it.
constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that is_hex accepts; OR with 0x20 turns A to F into lower case.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it is. Decoding is a single
    // pass, so "%2541" becomes "%41" and the remaining percent sign is refused later as a
    // forbidden byte.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char b) {
  switch (b) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    default:
      return b <= 0x1F || b == 0x7F;
  }
}

// ---- IPv4

// Decimal, 0x-hex or 0-octal; values above 2^32 saturate (they fail anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A single "0" misses both prefix tests and is
  // read as decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : in) {
    int digit;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      digit = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Capping after each digit keeps the next multiplication far from overflow, however long the
    // number is. The cap itself still fails the range check in parse_ipv4, whose largest limit is
    // 2^32.
    if (value > (uint64_t{1} << 32)) value = uint64_t{1} << 32;
  }
  return value;
}

// Gives at least one part, even for empty input, so callers may use back() unchecked. Adjacent
// dots give empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric; empty input is no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave open. In "192.168.257" two bytes are
  // free, so the limit is 65536, and 257 becomes 1.1, giving 192.168.1.1. The cap of four parts
  // above keeps free_bytes at 1 or more.
  const size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- IPv6

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Pieces start as zero, so those covered by "::" need no writing.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? static_cast<int>(static_cast<unsigned char>(in[i])) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece, and compress holds the index just after it, where the following
    // pieces are stored for now.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Guards the writes to address[piece] below.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so they are given back and read
      // again as decimal.
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;  // leading zero
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop ran to the end of the input, so an IPv4 tail can only be the last part.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, while "1::" passes because a second colon follows
      // the first.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the right end, last one first, leaving zeros behind. For
    // "::1" compress is 1 and piece is 2, so one swap takes address[1] to address[7].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // Starting at 1 means a lone zero piece is not compressed; the strict comparison below keeps the
  // first of equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // Elsewhere than at the start, the piece before the run has already written one colon.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written regardless, so a zero piece shows
      // as "0".
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains

const UIDNA* uts46() {
  // Nontransitional, CheckBidi and CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and
  // VerifyDnsLength off (their errors are ignored below). The object is immutable after
  // opening and may be shared by threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // A failed opening is remembered as null, and domain_to_ascii then refuses names that need the
    // mapping.
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// nullopt when the mapping fails; an empty result is the caller's to refuse.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  bool has_ace_label = false;
  if (ascii) {
    for (auto label : split_dots(domain)) {
      // Labels starting with "xn--" are already ASCII but must still go through ICU, which checks
      // their encoded content. Other ASCII names need only lower case.
      has_ace_label = has_ace_label ||
                      (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                       label[3] == '-');
    }
  }
  std::string result;
  if (ascii && !has_ace_label) {
    result = domain;
    for (char& ch : result) ch = lower(ch);
    return result;
  }
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > INT32_MAX / 4) return std::nullopt;
  const auto length = static_cast<int32_t>(domain.size());
  result.resize(domain.size() * 4 + 16);
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), length, result.data(), static_cast<int32_t>(result.size()),
                                     &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    result.resize(static_cast<size_t>(n));
    // ICU functions do nothing when entered with a failure status, so it must be reset before the
    // retry with the size ICU asked for.
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), length, result.data(), n, &info, &status);
  }
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Errors about the name itself arrive in info.errors, not in status, so both have to be checked.
  if (U_FAILURE(status) || n < 0 || (info.errors & ~kIgnored) != 0) return std::nullopt;
  result.resize(static_cast<size_t>(n));
  return result;
}

}  // namespace

Result<UrlHost, std::string> parse_url_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    std::optional<std::array<uint16_t, 8>> v6;
    // The length test keeps a lone "[" from giving a negative inner length.
    if (input.size() >= 2 && input.back() == ']') v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return hl::err(std::string("invalid IPv6 address"));
    return UrlHost{UrlHost::Kind::Ipv6, serialize_ipv6(*v6)};
  }
  auto ascii = domain_to_ascii(utf8_lossy_per_byte(percent_decode(input)));
  if (!ascii) return hl::err(std::string("invalid international domain name"));
  if (ascii->empty()) return hl::err(std::string("empty host"));
  for (char ch : *ascii) {
    // "a%2Fb" ends here: decoding turned it into "a/b".
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) return hl::err(std::string("invalid domain character"));
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return hl::err(std::string("invalid IPv4 address"));
    return UrlHost{UrlHost::Kind::Ipv4, std::move(*v4)};
  }
  return UrlHost{UrlHost::Kind::Domain, std::move(*ascii)};
}

}  // namespace hl::models
