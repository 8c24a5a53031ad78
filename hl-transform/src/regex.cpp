// PCRE2 behind the regex layer: compilation, per-thread match state and the shared cache.
#include "hl/transform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "hl/platform/threads.h"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace hl::transform {

namespace {

// Interpreter frames may take at most this much heap per match (PCRE2 counts KiB); its
// built-in default would allow gigabytes. Only matters where JIT is unavailable.
constexpr uint32_t kHeapLimitKib = 32 * 1024;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Match data, limits and JIT stack of one thread, made on its first match and freed when
// the thread ends (a thread_object: a thread_local object's destructor is not safe on
// every system). The match data holds one ovector pair: only match/no-match is asked.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context) {
      pcre2_set_match_limit(context, kRegexMatchLimit);
      pcre2_set_heap_limit(context, kHeapLimitKib);
      jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
      // Without a stack of its own JIT uses 32 KiB of the machine stack.
      if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~ThreadMatchState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& thread_match_state() { return hl::platform::thread_object<ThreadMatchState>(); }

}  // namespace

std::string RegexError::text() const {
  if (kind == Kind::Parse) return fmt::format("Parsing error at position {}: {}", position, message);
  return message;
}

Regex::~Regex() { pcre2_code_free(code_); }

hl::Result<std::shared_ptr<const Regex>, RegexError> Regex::compile(std::string_view pattern) {
  // MATCH_INVALID_UTF implies UTF and lets subjects skip the UTF validity pass: invalid
  // sequences simply never match. \C could split a character, so it is refused.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &error_code, &error_offset, nullptr);
  if (!code) {
    return hl::err(RegexError{RegexError::Kind::Parse, engine_message(error_code), error_offset});
  }
  // A pattern JIT cannot take still runs in the interpreter, under the same limits.
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  // The engine's own lower bound of a match in characters; a character takes at least one
  // byte, so it bounds the subject's bytes too.
  uint32_t min_length = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &min_length) != 0) min_length = 0;
  return std::make_shared<const Regex>(Token{}, code, jit, min_length);
}

hl::Result<bool, RegexError> Regex::is_match(std::string_view subject) const {
  if (subject.size() < min_length_) return false;  // what the engine would answer, without the call
  ThreadMatchState& state = thread_match_state();
  if (!state.data || !state.context) {
    return hl::err(RegexError{RegexError::Kind::Match, engine_message(PCRE2_ERROR_NOMEMORY), 0});
  }
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The JIT code of a MATCH_INVALID_UTF pattern copes with any bytes, so the checks that
  // pcre2_match would make first are not needed.
  int rc = jit_ ? pcre2_jit_match(code_, text, subject.size(), 0, 0, state.data, state.context)
               : pcre2_match(code_, text, subject.size(), 0, 0, state.data, state.context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return hl::err(RegexError{RegexError::Kind::Match, engine_message(rc), 0});
}

namespace {

// The process-wide cache. `order` runs from most to least recently used; `index` maps each
// pattern text to its place in `order`. REQUIRES: mutex held for every access.
struct RegexCache {
  using Entry = std::pair<std::string, RegexHandle>;
  std::mutex mutex;
  std::list<Entry> order;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // keys view into `order`
};

RegexCache& regex_cache() {
  static RegexCache* cache = new RegexCache();  // never destroyed: usable until the process ends
  return *cache;
}

}  // namespace

hl::Result<RegexHandle, RegexError> compile_cached(std::string_view pattern) {
  RegexCache& cache = regex_cache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.index.find(pattern); it != cache.index.end()) {
    cache.order.splice(cache.order.begin(), cache.order, it->second);
    return it->second->second;
  }
  auto compiled = Regex::compile(pattern);
  if (!compiled) return hl::err(std::move(compiled.error()));
  if (cache.order.size() >= kRegexCacheCapacity) {
    cache.index.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  cache.order.emplace_front(std::string(pattern), *compiled);
  cache.index.emplace(cache.order.front().first, cache.order.begin());
  return *compiled;
}

}  // namespace hl::transform
