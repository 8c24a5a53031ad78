// Names of synced copies: the origin text, its sanitised form, the destination lookups.
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/sync/sync.h"

namespace hl::sync {
namespace {
// Decides which bucket at the destination receives the events of a source bucket, and extracts the
// origins that buckets name. Origins are compared in a sanitised form, so different spellings of
// one host lead to the same copy. The resolver tries the exact id, then the sanitised id, then a
// scan by origin tag, and creates a bucket only when all of them find nothing. The two collectors
// at the end add the same sanitised form to a set, one from bucket ids and one from stored tags.
constexpr std::string_view kTarget = "hl_sync::sync";
}

// Trims Unicode white space, lowers the case, turns each run of other characters into one
// underscore and strips underscores at the ends. " My Laptop (2) " becomes my_laptop_2.
// Underscores already in the text are kept as they are, and sanitising a result again leaves it
// unchanged. Text with nothing usable gives "unknown".
std::string sanitize_origin(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  if (begin == end) return "unknown";
  icu::UnicodeString lower = icu::UnicodeString(u, begin, end - begin).toLower(icu::Locale::getRoot());
  std::string out;
  bool replaced = false;
  for (int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    UChar32 c = lower.char32At(i);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') {
      out.push_back(char(c));
      replaced = false;
    } else if (!replaced) {
      out.push_back('_');
      replaced = true;
    }
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "unknown";
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

bool is_synced_bucket(std::string_view bucket_id) { return bucket_id.find(kSyncedInfix) != std::string_view::npos; }

// Cuts at the first infix, so a copy of a copy leads back to the same base as the first copy.
std::string_view base_id(std::string_view bucket_id) {
  size_t p = bucket_id.find(kSyncedInfix);
  return p == std::string_view::npos ? bucket_id : bucket_id.substr(0, p);
}

// The origin argument must already be sanitised; only the bucket's stored tag is sanitised here.
// Buckets without a string tag do not match.
bool is_same_origin_copy(const Bucket& bucket, std::string_view base, std::string_view sanitized_origin) {
  if (base_id(bucket.id) != base || !bucket.data.is_object()) return false;
  auto it = bucket.data.find(kOriginKey);
  if (it == bucket.data.end() || !it->is_string()) return false;
  return sanitize_origin(it->get_ref<const std::string&>()) == sanitized_origin;
}

// For a pull of bucket w from "My PC" the ids tried are w-synced-from-My PC and then
// w-synced-from-my_pc. For a push both ids are the source's own, so there is one lookup before the
// bucket is created.
hl::Result<Bucket, std::string> resolve_destination(const Bucket& source, const AccessMethod& dest, bool push) {
  std::string base(base_id(source.id));
  std::string origin;
  std::string first_id;
  if (push) {
    first_id = source.id;
  } else {
    auto it = source.data.is_object() ? source.data.find(kOriginKey) : source.data.end();
    // A stored origin wins over the host name, so a copy that is passed on keeps naming the origin
    // it was tagged with.
    if (source.data.is_object() && it != source.data.end()) {
      if (!it->is_string())
        return hl::err(fmt::format("Bucket '{}' has a non-string $hl.sync.origin: {}", source.id,
                                   models::to_json_text(*it)));
      origin = it->get<std::string>();
    } else {
      origin = source.hostname;
    }
    first_id = base + std::string(kSyncedInfix) + origin;
  }

  auto lookup = [&](const std::string& id) -> hl::Result<std::optional<Bucket>, std::string> {
    auto got = dest.get_bucket(id);
    if (got) return std::optional<Bucket>(std::move(*got));
    // Only this kind of error means absent. Treating others the same way would lead to creating a
    // bucket after a mere failed read.
    if (got.error().kind() == DatastoreError::Kind::NoSuchBucket) return std::optional<Bucket>();
    return hl::err(fmt::format("Failed to get bucket '{}': {}", id, got.error().debug_string()));
  };

  auto first = lookup(first_id);
  if (!first) return hl::err(first.error());
  if (*first) return std::move(**first);

  std::string host = sanitize_origin(source.hostname);
  std::string canonical = push ? source.id : base + std::string(kSyncedInfix) + sanitize_origin(origin);
  if (!push) {
    std::string_view tail = "-synced-from-unknown";
    bool ends_unknown = canonical.size() >= tail.size() && canonical.compare(canonical.size() - tail.size(),
                                                                             tail.size(), tail) == 0;
    // Unrelated devices without a usable name would all share the id ending in unknown. An
    // existing bucket with the exact first id has already been returned by now.
    if (host == "unknown" || ends_unknown)
      return hl::err(fmt::format(
          "Bucket '{}' hostname sanitizes to the unknown sentinel; refusing to sync it without provenance", source.id));
  }
  if (canonical != first_id) {
    auto second = lookup(canonical);
    if (!second) return hl::err(second.error());
    if (*second) return std::move(**second);
  }

  if (!push) {
    auto all = dest.get_buckets();
    if (!all) return hl::err(fmt::format("Failed to list dest buckets for origin scan: {}", all.error()));
    std::string wanted = sanitize_origin(origin);
    std::vector<const Bucket*> matches;
    for (const auto& [id, b] : *all)
      if (is_same_origin_copy(b, base, wanted)) matches.push_back(&b);
    // One match is reused even though its id is spelled differently. With several there is no rule
    // to choose by, so the call fails and lists them.
    if (matches.size() == 1) {
      log::info(kTarget, "   \u21a9  Reusing pre-#697 bucket '{}' for '{}'", matches[0]->id, source.id);
      return *matches[0];
    }
    if (matches.size() > 1) {
      std::string list = "[";
      for (size_t i = 0; i < matches.size(); ++i) {
        if (i) list += ", ";
        list += models::debug_quoted(matches[i]->id);
      }
      list += "]";
      return hl::err(fmt::format(
          "Cannot resolve destination for '{}': {} pre-#697 buckets share sanitized origin '{}': {}; deduplicate "
          "manually",
          source.id, matches.size(), wanted, list));
    }
  }

  // The new bucket copies the source's other fields. A push drops the origin tag, while a pull
  // stores the origin unsanitised, which the scan above sanitises again when it compares.
  Bucket created = source;
  created.id = canonical;
  created.hostname = host;
  if (!created.data.is_object()) created.data = models::Json::object();
  if (push)
    created.data.erase(std::string(kOriginKey));
  else
    created.data[std::string(kOriginKey)] = origin;
  if (auto c = dest.create_bucket(created); !c)
    return hl::err(fmt::format("Failed to create bucket '{}': {}", canonical, c.error().debug_string()));
  // Reads the bucket again so that the caller gets it as the destination holds it.
  auto back = dest.get_bucket(canonical);
  if (!back) return hl::err(fmt::format("Failed to read back bucket '{}': {}", canonical, back.error().debug_string()));
  return std::move(*back);
}

// Takes the part between the first and second infix: w-synced-from-a-synced-from-b gives a. An
// empty part is left out, as it would otherwise be added as unknown. The set is added to, not
// cleared.
void synced_bucket_origins(const BucketMap& buckets, std::set<std::string>& out) {
  for (const auto& [id, b] : buckets) {
    size_t p = id.find(kSyncedInfix);
    if (p == std::string::npos) continue;
    std::string_view rest = std::string_view(id).substr(p + kSyncedInfix.size());
    size_t q = rest.find(kSyncedInfix);
    std::string_view piece = q == std::string_view::npos ? rest : rest.substr(0, q);
    if (!piece.empty()) out.insert(sanitize_origin(piece));
  }
}

// Looks at the stored tag whatever the bucket's id looks like. Unlike the id-based collector, it
// adds an empty tag as unknown.
void origin_tags(const BucketMap& buckets, std::set<std::string>& out) {
  for (const auto& [id, b] : buckets) {
    if (!b.data.is_object()) continue;
    auto it = b.data.find(kOriginKey);
    if (it != b.data.end() && it->is_string()) out.insert(sanitize_origin(it->get_ref<const std::string&>()));
  }
}

}  // namespace hl::sync
