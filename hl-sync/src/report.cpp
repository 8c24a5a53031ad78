// Report records, their JSON form and the report file.
#include "hl/sync/report.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "hl/platform/atomic_file.h"
#include "hl/platform/system.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/server/dirs.h"

namespace hl::sync {
namespace {

// Keeps the record of a sync pass and turns it into a one-line summary, a longer listing or JSON,
// and back. A report is started with its mode, filled with peers, pushed buckets and warnings, and
// can be merged with another. Saving writes the JSON to a path that an environment variable can
// override, and loading reads that same path. The reading helpers signal bad input by throwing an
// internal error type, which the parser turns into an error result at its outer edge.
constexpr std::string_view kTarget = "hl_sync::report";
using Ordered = nlohmann::ordered_json;
using models::DateTime;

// A missing resume time is written as null, so the key is present in each bucket object. The
// ordered JSON type keeps keys in the order they are set here.
Ordered bucket_json(const BucketReport& b) {
  Ordered o = Ordered::object();
  o["bucket_id"] = b.bucket_id;
  o["events_new"] = b.events_new;
  o["resumed_at"] = b.resumed_at ? Ordered(models::format_datetime(*b.resumed_at)) : Ordered(nullptr);
  return o;
}

int64_t sum_new(const std::vector<BucketReport>& buckets) {
  int64_t n = 0;
  for (const auto& b : buckets) n += b.events_new;
  return n;
}

// Number of peers per outcome, shared by the summary and the listing so that both report the same
// figures.
struct Counts {
  size_t imported = 0, skipped = 0, failed = 0;
};
Counts count_outcomes(const std::vector<PeerReport>& peers) {
  Counts c;
  for (const auto& p : peers) {
    switch (p.outcome.kind) {
      case PeerOutcome::Kind::Imported: ++c.imported; break;
      case PeerOutcome::Kind::Skipped: ++c.skipped; break;
      case PeerOutcome::Kind::Failed: ++c.failed; break;
    }
  }
  return c;
}

// ---- Reading ----

struct ReadError {
  // Carries the message of a failed read up through the helpers. It is caught in from_json_text,
  // so the helpers must only be called from inside that try block.
  std::string text;
};

// Returns a reference into the document, which must outlive its use. A field that is present with
// null is found here and left to the type check of the caller.
const nlohmann::json& member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw ReadError{fmt::format("missing field `{}`", name)};
  return *it;
}

std::string read_string(const nlohmann::json& v, const char* name) {
  if (!v.is_string()) throw ReadError{fmt::format("invalid type for `{}`, expected a string", name)};
  return v.get<std::string>();
}

DateTime read_time(const nlohmann::json& v, const char* name) {
  auto t = models::parse_datetime_strict(read_string(v, name));
  if (!t) throw ReadError{fmt::format("invalid date-time for `{}`: {}", name, t.error())};
  return *t;
}

const nlohmann::json& read_array(const nlohmann::json& v, const char* name) {
  if (!v.is_array()) throw ReadError{fmt::format("invalid type for `{}`, expected a sequence", name)};
  return v;
}

BucketReport read_bucket(const nlohmann::json& v) {
  if (!v.is_object()) throw ReadError{"invalid type: expected struct BucketReport"};
  BucketReport b;
  b.bucket_id = read_string(member(v, "bucket_id"), "bucket_id");
  const auto& n = member(v, "events_new");
  // Accepts whole numbers that fit a signed 64-bit integer. The library stores non-negative input
  // as unsigned, so 9223372036854775808 passes the integer test and has to be stopped by the range
  // test. A number such as 5.0 is a float and fails the first test, while -3 is accepted.
  if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<uint64_t>() > uint64_t(INT64_MAX)))
    throw ReadError{"invalid value for `events_new`, expected i64"};
  b.events_new = n.is_number_unsigned() ? int64_t(n.get<uint64_t>()) : n.get<int64_t>();
  // The one optional field of a bucket: absent and null both mean that there is no resume time.
  auto r = v.find("resumed_at");
  if (r != v.end() && !r->is_null()) b.resumed_at = read_time(*r, "resumed_at");
  return b;
}

std::vector<BucketReport> read_buckets(const nlohmann::json& v, const char* name) {
  std::vector<BucketReport> out;
  for (const auto& b : read_array(v, name)) out.push_back(read_bucket(b));
  return out;
}

// The kind field decides which other field is required: reason for skipped, error for failed, none
// for imported. Both texts end up in the outcome's single text field.
PeerOutcome read_outcome(const nlohmann::json& v) {
  if (!v.is_object()) throw ReadError{"invalid type: expected internally tagged enum PeerOutcome"};
  std::string kind = read_string(member(v, "kind"), "kind");
  if (kind == "imported") return PeerOutcome::imported();
  if (kind == "skipped") return PeerOutcome::skipped(read_string(member(v, "reason"), "reason"));
  if (kind == "failed") return PeerOutcome::failed(read_string(member(v, "error"), "error"));
  throw ReadError{fmt::format("unknown variant `{}`, expected one of `imported`, `skipped`, `failed`", kind)};
}

}  // namespace

// The names are also the stored JSON values, so a change here must be matched in parse_mode or
// saved reports no longer load. The last return covers a value outside the enum.
std::string_view mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Push: return "push";
    case SyncMode::Pull: return "pull";
    case SyncMode::Both: return "both";
  }
  return "both";
}

// The match is exact and case-sensitive: "push" is accepted, "Push" gives no value.
std::optional<SyncMode> parse_mode(std::string_view text) {
  if (text == "push") return SyncMode::Push;
  if (text == "pull") return SyncMode::Pull;
  if (text == "both") return SyncMode::Both;
  return std::nullopt;
}

// Both times start out equal, so a report whose finish is not set later shows a pass of zero
// length.
SyncReport SyncReport::begin(SyncMode mode) {
  SyncReport r;
  r.started = r.finished = DateTime::now();
  r.mode = mode;
  return r;
}

// Logs each text as well as storing it; the two failure methods below only store theirs.
void SyncReport::add_warnings(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    log::warn(kTarget, "{}", t);
    warnings.push_back(t);
  }
}

// Adds a warning but no peer entry, so the failed count in the summary does not rise by it.
void SyncReport::add_pull_failure(std::string_view host, std::string_view error) {
  warnings.push_back(fmt::format("pull from {} failed: {}", host, error));
}

void SyncReport::add_push_failure(std::string_view error) { warnings.push_back(fmt::format("push failed: {}", error)); }

// The result spans both passes: 10:00 to 10:02 merged with 10:01 to 10:05 gives 10:00 to 10:05.
// Push merged with pull becomes both. Lists are appended without looking for repeats, so a peer
// found in both reports is counted twice. The other report must be a different object, because a
// vector cannot insert a range of itself.
void SyncReport::merge(const SyncReport& other) {
  started = std::min(started, other.started);
  finished = std::max(finished, other.finished);
  if (mode != other.mode) mode = SyncMode::Both;
  peers.insert(peers.end(), other.peers.begin(), other.peers.end());
  pushed.insert(pushed.end(), other.pushed.begin(), other.pushed.end());
  warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
}

// Adds the pushed events to those pulled from all peers, whatever the mode or outcome.
int64_t SyncReport::total_new_events() const {
  int64_t n = sum_new(pushed);
  for (const auto& p : peers) n += sum_new(p.buckets);
  return n;
}

// The mode picks the sentence, and the peer fraction is imported over all peers: with 2 imported,
// 1 skipped and 1 failed it reads 2/4. Warnings follow, separated by semicolons, in the order they
// were added.
std::string SyncReport::summary() const {
  int64_t pulled = 0;
  for (const auto& p : peers) pulled += sum_new(p.buckets);
  int64_t pushed_new = sum_new(pushed);
  Counts c = count_outcomes(peers);
  std::string s;
  switch (mode) {
    case SyncMode::Push: s = fmt::format("Pushed {} new events across {} bucket(s)", pushed_new, pushed.size()); break;
    case SyncMode::Pull:
      s = fmt::format("Pulled {} new events from {}/{} peers ({} skipped, {} failed)", pulled, c.imported,
                      peers.size(), c.skipped, c.failed);
      break;
    case SyncMode::Both:
      s = fmt::format("Synced {} events in from {}/{} peers ({} skipped, {} failed); pushed {} events", pulled,
                      c.imported, peers.size(), c.skipped, c.failed, pushed_new);
      break;
  }
  if (!warnings.empty()) s += "; " + fmt::format("{}", fmt::join(warnings, "; "));
  return s;
}

// Builds the text for people to read and returns it without printing. The peers label appears
// twice, first with the counts and then with the list, which shows [] when empty. Warnings and
// pushed buckets get a section only if there are some.
std::string SyncReport::print() const {
  // An empty host name or device id is shown as a question mark, so the columns of the line stay
  // filled.
  auto q = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
  Counts c = count_outcomes(peers);
  int64_t pulled = 0;
  for (const auto& p : peers) pulled += sum_new(p.buckets);
  std::string out = "Last pass\n---------\n";
  out += fmt::format("started:  {}\n", models::format_datetime_offset(started));
  out += fmt::format("finished: {}\n", models::format_datetime_offset(finished));
  out += fmt::format("mode:     {}\n", mode_name(mode));
  out += fmt::format("peers:    {} imported, {} skipped, {} failed\n", c.imported, c.skipped, c.failed);
  out += fmt::format("events:   {} pulled, {} pushed ({} total)\n", pulled, sum_new(pushed), total_new_events());
  if (peers.empty()) {
    out += "peers:    []\n";
  } else {
    out += "peers:\n";
    for (const auto& p : peers) {
      switch (p.outcome.kind) {
        case PeerOutcome::Kind::Imported:
          out += fmt::format("  {} / {}  imported  +{} events\n", q(p.hostname), q(p.device_id), sum_new(p.buckets));
          break;
        case PeerOutcome::Kind::Skipped:
          out += fmt::format("  {} / {}  skipped  {}\n", q(p.hostname), q(p.device_id), p.outcome.text);
          break;
        case PeerOutcome::Kind::Failed:
          out += fmt::format("  {} / {}  failed  {}\n", q(p.hostname), q(p.device_id), p.outcome.text);
          break;
      }
    }
  }
  if (!warnings.empty()) {
    out += "warnings:\n";
    for (const auto& w : warnings) out += fmt::format("  ! {}\n", w);
  }
  if (!pushed.empty()) {
    out += "pushed:\n";
    for (const auto& b : pushed)
      out += fmt::format("  {}  +{} events{}\n", b.bucket_id, b.events_new,
                         b.resumed_at ? "  resumed " + models::format_datetime_offset(*b.resumed_at) : "");
  }
  return out;
}

// Writes the form that from_json_text reads, so field names must change in both places together.
// The outcome text is stored under reason or error depending on the kind, and is left out for
// imported peers.
std::string SyncReport::to_json_text() const {
  Ordered o = Ordered::object();
  o["started"] = models::format_datetime(started);
  o["finished"] = models::format_datetime(finished);
  o["mode"] = mode_name(mode);
  Ordered peer_list = Ordered::array();
  for (const auto& p : peers) {
    Ordered po = Ordered::object();
    po["device_id"] = p.device_id;
    po["hostname"] = p.hostname;
    po["path"] = p.path;
    Ordered oc = Ordered::object();
    switch (p.outcome.kind) {
      case PeerOutcome::Kind::Imported: oc["kind"] = "imported"; break;
      case PeerOutcome::Kind::Skipped:
        oc["kind"] = "skipped";
        oc["reason"] = p.outcome.text;
        break;
      case PeerOutcome::Kind::Failed:
        oc["kind"] = "failed";
        oc["error"] = p.outcome.text;
        break;
    }
    po["outcome"] = std::move(oc);
    Ordered bl = Ordered::array();
    for (const auto& b : p.buckets) bl.push_back(bucket_json(b));
    po["buckets"] = std::move(bl);
    peer_list.push_back(std::move(po));
  }
  o["peers"] = std::move(peer_list);
  Ordered pl = Ordered::array();
  for (const auto& b : pushed) pl.push_back(bucket_json(b));
  o["pushed"] = std::move(pl);
  o["warnings"] = warnings;
  // Paths that are not UTF-8 cannot be written; the caller reports the exception's text.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Unknown fields are ignored and missing ones are errors, apart from warnings and a bucket's
// resume time. The first problem found ends the read, and no partly filled report is returned.
hl::Result<SyncReport, std::string> SyncReport::from_json_text(std::string_view text) {
  auto doc = models::parse_json(text);
  if (!doc) return hl::err(doc.error().text());
  try {
    const nlohmann::json& v = *doc;
    if (!v.is_object()) throw ReadError{"invalid type: expected struct SyncReport"};
    SyncReport r;
    r.started = read_time(member(v, "started"), "started");
    r.finished = read_time(member(v, "finished"), "finished");
    std::string mode = read_string(member(v, "mode"), "mode");
    auto m = parse_mode(mode);
    if (!m) throw ReadError{fmt::format("unknown variant `{}`, expected one of `push`, `pull`, `both`", mode)};
    r.mode = *m;
    for (const auto& p : read_array(member(v, "peers"), "peers")) {
      if (!p.is_object()) throw ReadError{"invalid type: expected struct PeerReport"};
      PeerReport pr;
      pr.device_id = read_string(member(p, "device_id"), "device_id");
      pr.hostname = read_string(member(p, "hostname"), "hostname");
      pr.path = read_string(member(p, "path"), "path");
      pr.outcome = read_outcome(member(p, "outcome"));
      pr.buckets = read_buckets(member(p, "buckets"), "buckets");
      r.peers.push_back(std::move(pr));
    }
    r.pushed = read_buckets(member(v, "pushed"), "pushed");
    // Reports without a warnings field are accepted and load with an empty list; if the field is
    // there, it must be an array of strings.
    if (auto w = v.find("warnings"); w != v.end())
      for (const auto& t : read_array(*w, "warnings")) r.warnings.push_back(read_string(t, "warnings"));
    return r;
  } catch (const ReadError& e) {
    return hl::err(e.text);
  }
}

// A variable that is set but empty counts as not set, and the data folder is used instead.
hl::Result<std::filesystem::path, std::string> last_report_path() {
  if (auto env = platform::env_value("HL_SYNC_LAST_REPORT"); env && !env->empty()) return std::filesystem::path(*env);
  auto data = server::dirs::get_data_dir();
  if (!data || !*data) return hl::err(std::string("Could not get data dir"));
  return **data / "hl-sync" / "last-sync-report.json";
}

// Returns nothing on purpose of flow: each failure is logged as a warning and ends the method, so
// a caller's sync result does not depend on whether the report could be saved.
void SyncReport::persist() const {
  auto path = last_report_path();
  if (!path) {
    log::warn(kTarget, "Failed to persist last sync report: {}", path.error());
    return;
  }
  std::string text;
  try {
    text = to_json_text();
  } catch (const nlohmann::json::exception&) {
    log::warn(kTarget, "Failed to persist last sync report: path contains invalid UTF-8 characters");
    return;
  }
  std::error_code ec;
  // A bare file name such as r.json has no parent, and there is then no folder to create.
  if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    log::warn(kTarget, "Failed to persist last sync report: {}", models::os_error_text(ec));
    return;
  }
  if (auto w = platform::write_file_atomic(*path, text); !w) {
    log::warn(kTarget, "Failed to persist last sync report: {}", w.error());
    return;
  }
  log::debug(kTarget, "Wrote last sync report to {}", path->string());
}

// Three results are possible: a report, an empty value when there is no file yet, and an error
// when the file cannot be opened or parsed.
hl::Result<std::optional<SyncReport>, std::string> SyncReport::load_last() {
  auto path = last_report_path();
  if (!path) return hl::err(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::optional<SyncReport>();
  FILE* f = std::fopen(path->string().c_str(), "rb");
  if (!f) return hl::err(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto r = from_json_text(text);
  if (!r) return hl::err(r.error());
  return std::optional<SyncReport>(std::move(*r));
}

}  // namespace hl::sync
