// The regular-expression layer of the classification rules and the key-value regex filter.
//
// Patterns are compiled by PCRE2 (look-around, back-references, inline flags such as "(?i)")
// in UTF mode with Unicode properties, JIT-compiled when the platform allows. Every match is
// an unanchored search bounded by a match limit, so a pathological pattern fails with a
// `RegexError` instead of stalling its thread. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hl/models/result.h"

struct pcre2_real_code_8;  // pcre2_code of <pcre2.h> in 8-bit mode

namespace hl::transform {

struct RegexError {
  enum class Kind {
    Parse,  // the pattern did not compile (or a rule was refused before compiling)
    Match,  // a match attempt failed inside the engine (match limit, JIT stack, ...)
  };
  Kind kind = Kind::Parse;
  std::string message;  // the engine's text, e.g. "missing closing parenthesis"
  size_t position = 0;  // Parse: byte offset in the pattern the engine stopped at

  // Parse: "Parsing error at position <position>: <message>"; Match: the message alone.
  std::string text() const;
};

// Backtracking steps allowed per match attempt (PCRE2's match limit).
inline constexpr uint32_t kRegexMatchLimit = 1'000'000;

// One compiled expression; immutable, so one object serves any number of threads at once.
class Regex {
 public:
  // Compiles `pattern` with the default options: case-sensitive unless the pattern says
  // otherwise, UTF-8 with Unicode classes. Bypasses the shared cache.
  static hl::Result<std::shared_ptr<const Regex>, RegexError> compile(std::string_view pattern);

  // Whether the expression matches anywhere in `subject` (a search, not a whole-text match).
  // Subjects that are not valid UTF-8 are searched as they are; their invalid bytes match
  // nothing. Uses match data owned by the calling thread.
  hl::Result<bool, RegexError> is_match(std::string_view subject) const;

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

 private:
  struct Token {};  // lets compile() use make_shared while no one else can construct

 public:
  Regex(Token, pcre2_real_code_8* code, bool jit, uint32_t min_length)
      : code_(code), jit_(jit), min_length_(min_length) {}

 private:
  pcre2_real_code_8* code_;  // owned
  bool jit_;                 // JIT code exists for code_
  uint32_t min_length_;      // no subject of fewer bytes can match
};

using RegexHandle = std::shared_ptr<const Regex>;

// Compiles through the process-wide cache of compiled expressions: one lock, at most
// kRegexCacheCapacity entries keyed by the exact pattern text (a case flag is part of that
// text as a "(?i)" prefix), least recently used evicted. A hit shares the cached expression;
// a miss compiles under the lock; a pattern that fails is not cached. Evicted expressions
// live on in the handles that hold them.
hl::Result<RegexHandle, RegexError> compile_cached(std::string_view pattern);

inline constexpr size_t kRegexCacheCapacity = 512;

}  // namespace hl::transform
