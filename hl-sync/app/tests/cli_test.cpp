// The command line as one table: what each line parses to, or how it is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl/sync/app/cli.h"

namespace hl::sync::app {
namespace {

// Checks the command line parser with a table in which a row holds the arguments, the expected
// status and a piece of text to look for. Accepted lines are turned by describe into one line of
// text, so accepted and refused rows can both be checked by substring search. Help and version
// also arrive on the error side of the result, with status 0, while refused lines carry 2. A
// second test calls the value parsers directly with text that isn't UTF-8.
struct Case {
  // Views are enough because the rows are built from string literals, which live as long as the
  // program.
  std::vector<std::string_view> args;
  int status;              // -1: parsed
  std::string expect;      // a piece of the exit text, or of the parsed record's description
};

// A short description of what was parsed, for comparison with the table.
std::string describe(const Opts& o) {
  std::string out = "host=" + o.host;
  if (o.port) out += " port=" + std::to_string(*o.port);
  if (o.profile) out += " profile=" + *o.profile;
  if (o.testing) out += " testing";
  // Keeps "not given" apart from "given but empty": the first prints "-", the second "[]". Ending
  // each item with ";" shows where it stops, so "a, ,b," must come out as [a;b;].
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    if (!l) return std::string("-");
    std::string s = "[";
    for (const auto& x : *l) s += x + ";";
    return s + "]";
  };
  // A line without a subcommand still parses, as the first row of the table expects.
  if (!o.command) return out + " (none)";
  // get_if returns null unless the variant holds that type, so just one branch of this chain runs.
  if (auto* d = std::get_if<DaemonArgs>(&*o.command)) {
    out += " daemon buckets=" + list(d->buckets);
    if (d->mode) out += " mode=" + std::string(mode_name(*d->mode));
    if (d->start_date) out += " start=" + std::to_string(d->start_date->unix_secs());
  } else if (auto* s = std::get_if<SyncArgs>(&*o.command)) {
    // The word at the end records advanced(). The table expects it even for a blank --buckets,
    // whose list is empty, but not for --host alone.
    out += " sync hosts=" + list(s->host) + " buckets=" + list(s->buckets) + (s->advanced() ? " advanced" : " simple");
    if (s->start_date) out += " start=" + std::to_string(s->start_date->unix_secs());
  } else if (std::holds_alternative<ListArgs>(*o.command)) {
    out += " list";
  } else if (auto* st = std::get_if<StatusArgs>(&*o.command)) {
    out += std::string(" status") + (st->clean_legacy ? " clean" : "") + (st->dry_run ? " dry" : "");
  } else if (auto* dd = std::get_if<DedupeArgs>(&*o.command)) {
    out += " dedupe bucket=" + list(dd->bucket) + (dd->dry_run ? " dry" : "");
  }
  return out;
}

TEST(CommandLine, TableOfLines) {
  // Several rows sit on a boundary. Port 65536 is one more than 16 bits can hold, while 0 is
  // accepted. 30 February is refused, while 29 February 2024 exists and gives 1709164800, its
  // midnight in UTC. The global options belong before the subcommand, so "daemon --port" is
  // refused though "--port 0 daemon" parses.
  const std::vector<Case> cases = {
      {{}, -1, "host=127.0.0.1 (none)"},
      {{"--port", "0", "daemon"}, -1, "port=0 daemon buckets=-"},
      {{"--port", "65536"}, 2, "invalid value '65536' for '--port <PORT>'"},
      {{"daemon", "--mode", "Push"}, 2, "[possible values: push, pull, both]"},
      {{"daemon", "--mode", "push"}, -1, "daemon buckets=- mode=push"},
      {{"sync", "--start-date", "2024-02-30"}, 2, "invalid value '2024-02-30' for '--start-date <START_DATE>'"},
      {{"sync", "--start-date", "2024-02-29"}, -1, "start=1709164800"},
      {{"sync", "--start-date", "2024-2-29x"}, 2, "trailing input"},
      {{"sync", "--buckets", "   "}, -1, "buckets=[] advanced"},
      {{"sync", "--buckets", "a, ,b,"}, -1, "buckets=[a;b;] advanced"},
      {{"sync", "--host", "laptop, desk"}, -1, "sync hosts=[laptop;desk;] buckets=- simple"},
      {{"daemon", "--port", "5600"}, 2, "unexpected argument '--port' found"},
      {{"list", "--host", "x"}, 2, "unexpected argument '--host' found"},
      {{"--host", "::1", "--profile", "work", "--testing", "list"}, -1, "host=::1 profile=work testing list"},
      {{"status", "--clean-legacy", "--dry-run"}, -1, "status clean dry"},
      {{"dedupe", "--bucket", "a-synced-from-b", "--dry-run"}, -1, "dedupe bucket=[a-synced-from-b;] dry"},
      {{"frobnicate"}, 2, "unrecognized subcommand 'frobnicate'"},
      {{"--version"}, 0, "hl-sync 0.1\n"},
      {{"--help"}, 0, "Also reads HL_PROFILE, which hl-qt exports for the modules it spawns"},
      {{"daemon", "--help"}, 0, "push-only unless `pull = true` is set there (#714)"},
      {{"status", "--help"}, 0, "Also prints the last persisted `SyncReport` (what the previous pass did). Does not create staging files."},
      {{"dedupe", "--help"}, 0, "Note: each duplicate is removed with an individual HTTP call"},
  };
  for (const Case& c : cases) {
    // The arguments joined again, only to show in a failure message which row went wrong.
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    auto parsed = parse_command_line(c.args);
    if (c.status < 0) {
      // ASSERT and not EXPECT, because the next line dereferences the result. A failure here ends
      // the test, so later rows aren't tried.
      ASSERT_TRUE(parsed) << line << parsed.error().text;
      EXPECT_NE(describe(*parsed).find(c.expect), std::string::npos) << line << "-> " << describe(*parsed);
    } else {
      ASSERT_FALSE(parsed) << line;
      EXPECT_EQ(parsed.error().status, c.status) << line;
      // Only a piece is compared, so the rest of a message or help text can change without
      // breaking the row.
      EXPECT_NE(parsed.error().text.find(c.expect), std::string::npos) << line << "-> " << parsed.error().text;
    }
  }
}

TEST(CommandLine, ValueParsersRefuseTextThatIsNotUtf8) {
  // The byte 0xFF can't occur in UTF-8. The hex escape takes in as many hex digits as follow it,
  // so a letter from a to f added right after it would change the byte.
  const std::string bad = "a\xff";
  EXPECT_TRUE(parse_list(bad).error().invalid_utf8);
  EXPECT_TRUE(parse_start_date(bad).error().invalid_utf8);
  // Unicode white space trims like blanks.
  EXPECT_EQ(*parse_list("\u3000a\u00a0,b"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace hl::sync::app
