// The command line: one table of options drives the parser and the help text; the program
// entry resolves the profile and hands over to run().
#include "hl/desk/cli.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "hl/desk/lib.h"
#include "text.h"

namespace hl::desk {

namespace {

// Turns the program's arguments into settings for run(), or into a text and an exit status. The
// table kOptions feeds the lookups, the checks on values and the help text, so a new option needs
// a row there and a case in Parser::apply(). Help and version leave the parser on the error path
// with status 0, which is how main() tells them from usage errors and picks stdout or stderr.
// main() resolves and exports the profile and stores the CliArgs before it calls run().
enum class OptionId { Testing, Profile, Verbose, Port, Daemon, Mini, Help, Version };

// value_name steers the parser as well as the help: when it is not empty, the option must get a
// value. Such an option must have no short name, because clusters like -vh pass no value and
// apply() would read an empty optional.
struct OptionSpec {
  OptionId id;
  std::string_view long_name;
  char short_name;             // 0: none
  std::string_view value_name;  // empty: a switch
  std::string_view help;
};

// The order of the rows is the order in the help. The array's size follows from them, and the
// lookups return pointers into it.
constexpr std::array kOptions{
    OptionSpec{OptionId::Testing, "testing", 0, "",
               "Run in testing mode (port 5666, separate database). Alias for --profile testing"},
    OptionSpec{OptionId::Profile, "profile", 0, "PROFILE",
               "Run an isolated instance under this profile name (data, config, logs and lockfile are separate). "
               "--testing is an alias for --profile testing"},
    OptionSpec{OptionId::Verbose, "verbose", 'v', "", "Enable verbose/debug logging"},
    OptionSpec{OptionId::Port, "port", 0, "PORT", "Override the port number"},
    OptionSpec{OptionId::Daemon, "daemon", 0, "",
               "Run without GUI \u2014 no tray icon or windows, suitable for headless servers"},
    OptionSpec{OptionId::Mini, "mini", 0, "",
               "Run the lightweight tray and server mode without the web view (saves about 400 MB on Linux)"},
    OptionSpec{OptionId::Help, "help", 'h', "", "Print help"},
    OptionSpec{OptionId::Version, "version", 'V', "", "Print version"},
};

constexpr std::string_view kAbout = "Hourloom desktop program: the local time-tracking server and its watchers";

std::string spelled(const OptionSpec& o) {
  std::string s = fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
  return s;
}

CommandLineExit usage_error(std::string_view message) {
  return {2, fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message,
                         kProgramName)};
}

const OptionSpec* find_long(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.long_name == name) return &o;
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const auto& o : kOptions)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

std::optional<uint16_t> parse_port(std::string_view v) {
  // Five digits cannot overflow `unsigned`, and the range test below does the rest. "00080" gives
  // 80 and "0" is allowed; "000080", "+80", "-1" and "80x" are refused.
  if (v.empty() || v.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Applies one option; an error ends the parse.
struct Parser {
  CommandLine result;
  std::vector<OptionId> seen;

  std::optional<CommandLineExit> apply(const OptionSpec& o, std::optional<std::string_view> value) {
    // A repeated option is an error even if it says the same thing again.
    for (OptionId s : seen)
      if (s == o.id) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", spelled(o)));
    seen.push_back(o.id);
    switch (o.id) {
      // Help and version end the parse at once, so `--help --bogus` prints the help while `--bogus
      // --help` is an error.
      case OptionId::Help: return CommandLineExit{0, help_text()};
      case OptionId::Version: return CommandLineExit{0, fmt::format("{} {}\n", kProgramName, kCommandLineVersion)};
      case OptionId::Testing: result.testing = true; break;
      case OptionId::Verbose: result.verbose = true; break;
      case OptionId::Daemon: result.daemon = true; break;
      case OptionId::Mini: result.mini = true; break;
      case OptionId::Profile:
        // `value` is set here and for the port, because parse_command_line() refuses these options
        // without one.
        if (!text::valid_utf8(*value)) return usage_error(fmt::format("invalid UTF-8 was detected in '{}'", spelled(o)));
        result.profile = std::string(*value);
        break;
      case OptionId::Port: {
        auto port = parse_port(*value);
        if (!port)
          return usage_error(fmt::format("invalid value '{}' for '{}': expected a number from 0 to 65535", *value,
                                         spelled(o)));
        result.port = *port;
        break;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::string help_text() {
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", kAbout, kProgramName);
  size_t width = 0;
  std::vector<std::string> heads;
  for (const auto& o : kOptions) {
    // "  -v, " is six characters wide, so six blanks keep the long names in one column.
    std::string head = o.short_name ? fmt::format("  -{}, ", o.short_name) : std::string(6, ' ');
    head += spelled(o);
    // The longest head sets the column: "--profile <PROFILE>" with its six leading characters
    // makes 25. The lines can only be put together once all heads are known, hence the second
    // loop.
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  for (size_t i = 0; i < kOptions.size(); ++i)
    out += fmt::format("{:<{}}  {}\n", heads[i], width, kOptions[i].help);
  return out;
}

hl::Result<CommandLine, CommandLineExit> parse_command_line(std::span<const std::string_view> args) {
  Parser p;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A bare "--", a bare "-" and an empty argument fail both tests and end up as unexpected, like
    // any positional argument.
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      std::string_view name = a.substr(2);
      std::optional<std::string_view> value;
      // Only the first '=' separates: `--profile=a=b` gives the value "a=b". `--port=` has an
      // empty value, not a missing one, and fails in parse_port().
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const OptionSpec* o = find_long(name);
      if (!o) return hl::err(usage_error(fmt::format("unexpected argument '{}' found", a)));
      if (o->value_name.empty()) {
        if (value) return hl::err(usage_error(fmt::format("unexpected value '{}' for '{}' found", *value, spelled(*o))));
      } else if (!value) {
        if (i + 1 >= args.size())
          return hl::err(usage_error(fmt::format("a value is required for '{}' but none was supplied", spelled(*o))));
        // The next argument is taken whatever it looks like, so `--profile --mini` names a profile
        // "--mini". Advancing `i` keeps it from being parsed again.
        value = args[++i];
      }
      if (auto stop = p.apply(*o, value)) return hl::err(std::move(*stop));
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A cluster of switches: -v, -vh.
      for (char c : a.substr(1)) {
        const OptionSpec* o = find_short(c);
        if (!o) return hl::err(usage_error(fmt::format("unexpected argument '-{}' found", c)));
        if (auto stop = p.apply(*o, std::nullopt)) return hl::err(std::move(*stop));
      }
    } else {
      return hl::err(usage_error(fmt::format("unexpected argument '{}' found", a)));
    }
  }
  // Tested after the loop, so the order of the two does not matter.
  if (p.result.mini && p.result.daemon)
    return hl::err(usage_error("the argument '--mini' cannot be used with '--daemon'"));
  return p.result;
}

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(args);
  if (!parsed) {
    std::FILE* out = parsed.error().status == 0 ? stdout : stderr;
    std::fputs(parsed.error().text.c_str(), out);
    std::fflush(out);
    return parsed.error().status;
  }
  const CommandLine& cl = *parsed;

  auto profile = resolve_profile(cl.profile, cl.testing);
  if (!profile) {
    std::fprintf(stderr, "error: %s\n", profile.error().c_str());
    return 2;
  }
  export_profile_env(*profile);

  CliArgs cli;
  // Taken from the resolved profile and not from the switch, so `--profile testing` sets it as
  // well.
  cli.testing = *profile == kTestingProfile;
  cli.verbose = cl.verbose;
  cli.port = cl.port;
  cli.daemon = cl.daemon;
  cli.mini = cl.mini;
  cli.profile = *profile;
  set_cli_args(std::move(cli));
  return run();
}

}  // namespace hl::desk
