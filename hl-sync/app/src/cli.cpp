// The command line of hl-sync, declared on the shared parser.
#include "hl/sync/app/cli.h"

#include <chrono>

#include "hl/models/text.h"

namespace hl::sync::app {

namespace cli = platform::cli;

namespace {

// Declares the whole command line on the shared parser and turns the arguments into one Opts
// value. Each option is declared with the variable it fills and the function that converts its
// text, which gives either a value or a refusal with its reason. Subcommand options go into local
// structs, and after the single parse call only the struct of the chosen subcommand is copied into
// Opts::command. A variable therefore has to be declared before its option and may be read only
// after the parse has succeeded.
cli::Parsed<std::string> text_value(std::string_view v) { return std::string(v); }

// The refusal names the same three words as the possible_values lists of the daemon and sync
// options; a new mode has to be added in all of these places.
cli::Parsed<SyncMode> mode_value(std::string_view v) {
  if (auto m = parse_mode(v)) return *m;
  return hl::err(cli::Refusal::invalid("expected one of push, pull, both"));
}

// Digits only, at least one; false when the text at `i` holds none.
bool read_number(std::string_view s, size_t& i, size_t max_digits, int64_t& out) {
  // The digit count is i - start, so reading stops at max_digits and leaves further digits for the
  // caller. The caps used below, 6 and 2, also keep `out` far from overflow.
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i > start;
}

// Shared by daemon and sync so that both take the same texts and value parsers. The references
// point at the caller's locals, which are read once the parse is done.
void declare_pass_options(cli::Command& c, std::optional<models::DateTime>& start_date,
                          std::optional<std::vector<std::string>>& buckets) {
  c.value("start-date", "START_DATE",
          "Date to start syncing from. If not specified, start from beginning. Format: YYYY-MM-DD", start_date,
          parse_start_date);
  c.value("buckets", "BUCKETS",
          "Specify buckets to sync using a comma-separated list. By default, all buckets are synced", buckets,
          parse_list);
}

void declare_sync_db(cli::Command& c, std::optional<fs::path>& sync_db) {
  c.value("sync-db", "SYNC_DB",
          "Full path to sync db file Useful for syncing buckets from a specific db file in the sync directory. "
          "Must be a valid absolute path to a file in the sync directory",
          sync_db, cli::path);
}

}  // namespace

// Splits at commas, trims each piece and drops the empty ones: " a, ,b " gives {"a", "b"}. Order
// and duplicates are kept. A blank value gives an empty list, which still differs from an option
// that was not given.
cli::Parsed<std::vector<std::string>> parse_list(std::string_view value) {
  if (!models::valid_utf8(value)) return hl::err(cli::Refusal::not_utf8());
  std::vector<std::string> out;
  if (models::trim_unicode_space(value).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    // After the last comma `comma` is npos, and substr with that count takes the rest of the text.
    std::string piece = models::trim_unicode_space(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Tested after the piece is stored, so the text behind the last comma is not lost.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads an optional sign, then year, month and day with a "-" between them. The digit counts are
// upper limits, so "2024-3-5" is accepted like "2024-03-05". Whether the day exists is tested only
// after the whole text has been read.
cli::Parsed<models::DateTime> parse_start_date(std::string_view value) {
  if (!models::valid_utf8(value)) return hl::err(cli::Refusal::not_utf8());
  size_t i = 0;
  int64_t y = 0, m = 0, d = 0;
  auto fail = [&](const char* reason) { return hl::err(cli::Refusal::invalid(reason)); };
  bool negative = false;
  // Steps over either sign, but only "-" sets the flag; the year itself is negated further down.
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
  // Tells a text that ends too early from a wrong character: "2024-01" lacks its second separator
  // and is premature, while "2024/01/05" has an invalid one.
  auto sep = [&]() -> std::optional<cli::Refusal> {
    if (i >= value.size()) return cli::Refusal::invalid("premature end of input");
    if (value[i] != '-') return cli::Refusal::invalid("input contains invalid characters");
    ++i;
    return std::nullopt;
  };
  // The end is tested first because read_number returns false both at the end of the text and at a
  // non-digit, and the two have different messages.
  auto number = [&](size_t digits, int64_t& out) -> std::optional<cli::Refusal> {
    if (i >= value.size()) return cli::Refusal::invalid("premature end of input");
    if (!read_number(value, i, digits, out)) return cli::Refusal::invalid("input contains invalid characters");
    return std::nullopt;
  };
  if (auto r = number(6, y)) return hl::err(*r);
  if (auto r = sep()) return hl::err(*r);
  if (auto r = number(2, m)) return hl::err(*r);
  if (auto r = sep()) return hl::err(*r);
  if (auto r = number(2, d)) return hl::err(*r);
  // A third digit of the day ends up here: in "2024-01-051" the day takes "05" and the "1" is left
  // over. In the month the same excess fails at the separator instead.
  if (i != value.size()) return fail("trailing input");
  if (negative) y = -y;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)},
                                        std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses months outside 1 to 12 and days the month does not have, leap years included:
  // "2024-02-29" passes, "2023-02-29" does not.
  if (!ymd.ok()) return fail("input is out of range");
  // Whole days since 1970-01-01, negative before it, times 86400 seconds: 2024-03-01 is day 19783
  // and becomes 1709251200.
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return models::DateTime::from_parts(static_cast<int64_t>(days) * 86400, 0);
}

hl::Result<Opts, cli::Exit> parse_command_line(std::span<const std::string_view> args) {
  // One struct per subcommand keeps options of the same name apart: the global --host fills
  // o.host, the address to connect to, while the one of sync fills sync.host, the list to pull
  // from.
  Opts o;
  DaemonArgs daemon;
  SyncArgs sync;
  StatusArgs status;
  DedupeArgs dedupe;

  cli::Command cmd(std::string(kProgram), "Synchronize buckets between devices through a shared sync folder");
  cmd.version(std::string(kVersion));
  cmd.value("host", "HOST", "Host of instance to connect to", o.host, text_value).default_value("127.0.0.1");
  // Has no default here, so that a port given by the user can later be told from one that has to
  // come from the server's config or the profile.
  cmd.value("port", "PORT", "Port of instance to connect to", o.port, cli::port);
  cmd.value("config", "CONFIG", "Path to the local hl-server config file", o.config, cli::path);
  cmd.value("profile", "PROFILE",
            "Named instance profile (e.g. \"default\", \"testing\", \"research\"). `--testing` is an alias for "
            "`--profile testing`. Also reads HL_PROFILE, which hl-qt exports for the modules it spawns",
            o.profile, text_value);
  cmd.flag("testing",
           "Convenience option for using the default testing host and port. Alias for `--profile testing`",
           o.testing);
  cmd.value("sync-dir", "SYNC_DIR",
            "Full path to sync directory. If not specified, use HL_SYNC_DIR env var, or default to ~/HourloomSync",
            o.sync_dir, cli::path);
  cmd.flag("verbose", "Enable debug logging", o.verbose);

  auto& d = cmd.subcommand("daemon", "Daemon subcommand Starts hl-sync as a daemon, which will sync every 5 minutes");
  declare_pass_options(d, daemon.start_date, daemon.buckets);
  // Left empty when not given; daemon_mode then decides from the config file, whereas the sync
  // command falls back to both.
  d.value("mode", "MODE",
          "Mode to sync in. Can be \"push\", \"pull\", or \"both\". If not given, follows hl-sync's own config.toml: "
          "push-only unless `pull = true` is set there (#714)",
          daemon.mode, mode_value)
      .possible_values({"push", "pull", "both"});
  declare_sync_db(d, daemon.sync_db);

  auto& s = cmd.subcommand("sync", "Sync subcommand");
  s.long_about(
      "Sync subcommand\n\nSyncs data between local hl-server and sync directory. First pulls remote buckets from the "
      "sync directory to the local hl-server. Then pushes local buckets from the hl-server to the local sync "
      "directory.");
  s.value("host", "HOST", "Host(s) to pull from, comma separated. Will pull from all hosts if not specified", sync.host,
          parse_list);
  // Giving one of these two, --mode or --sync-db makes SyncArgs::advanced() true, and dispatch
  // then runs advanced_sync in place of simple_sync.
  declare_pass_options(s, sync.start_date, sync.buckets);
  s.value("mode", "MODE",
          "Mode to sync in. Can be \"push\", \"pull\", or \"both\". Defaults to \"both\". Implies advanced sync mode "
          "(see below), since the simple host-based sync mode always does both",
          sync.mode, mode_value)
      .possible_values({"push", "pull", "both"});
  declare_sync_db(s, sync.sync_db);

  cmd.subcommand("list", "List buckets and their sync status");

  auto& st = cmd.subcommand("status", "Doctor: classify every entry in the sync folder and say why pull is empty");
  st.long_about(
      "Doctor: classify every entry in the sync folder and say why pull is empty.\n\n3-level peers come from the same "
      "`RemoteDb` walker `pull_all` uses; 2-level leftovers and unrecognised entries sit on top of that list. Also "
      "prints the last persisted `SyncReport` (what the previous pass did). Does not create staging files.");
  st.flag("clean-legacy",
          "After the report, delete re-exported `-synced-from-` buckets from this device's own staging databases "
          "(leftovers from before #648; every reader already ignores them). Peers' files are never touched. The "
          "deletion replicates to every device sharing the sync folder",
          status.clean_legacy);
  // Looked at only together with --clean-legacy; without that flag the command returns right after
  // its report.
  st.flag("dry-run", "With --clean-legacy: list what would be pruned, change nothing", status.dry_run);

  const std::string dedupe_about =
      "One-off cleanup: collapse exact-duplicate events in `-synced-from-` buckets (accumulated by pre-#713 pull "
      "passes that re-imported the resume-boundary event on every run)";
  auto& dd = cmd.subcommand("dedupe", dedupe_about);
  dd.long_about(dedupe_about +
                ".\n\nOnly ever touches buckets carrying the `-synced-from-` marker; a host's own first-hand buckets "
                "are never candidates. Duplicates are exact matches on (timestamp, duration, data); the lowest-id "
                "(first imported) copy of each group is kept.\n\n`-synced-from-` is an ID convention, not a bucket "
                "type bucket creation reserves (#649 tracks moving provenance to metadata instead), so deleting from "
                "every matching bucket unattended is refused: without `--dry-run`, `--bucket` is required, naming "
                "buckets you reviewed.\n\nNote: each duplicate is removed with an individual HTTP call, so cleaning "
                "up tens of thousands of duplicates can take a long time.");
  // Nothing is refused here for a missing list: the optional goes on to dedupe_synced_buckets
  // together with the dry-run flag.
  dd.value("bucket", "BUCKET",
           "Restrict to specific bucket id(s), comma separated. Every `-synced-from-` bucket is checked with "
           "`--dry-run`; deleting requires naming buckets here explicitly",
           dedupe.bucket, parse_list);
  dd.flag("dry-run", "Report duplicate counts without deleting anything", dedupe.dry_run);

  auto matches = cmd.parse(args);
  if (!matches) return hl::err(matches.error());
  // Without a subcommand o.command stays empty, which dispatch treats as the daemon without
  // options.
  if (!matches->subcommands.empty()) {
    const std::string& name = matches->subcommands.front();
    // The names must match those declared above. A subcommand without a branch here would leave
    // the command empty, and the daemon would start in its place.
    if (name == "daemon") o.command = daemon;
    else if (name == "sync") o.command = sync;
    else if (name == "list") o.command = ListArgs{};
    else if (name == "status") o.command = status;
    else if (name == "dedupe") o.command = dedupe;
  }
  return o;
}

}  // namespace hl::sync::app
