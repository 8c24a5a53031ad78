// The command line of hl-notify.
#include "hl/notify/cli.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace hl::notify {

namespace {

constexpr std::string_view kAbout = "Hourloom notification service";
constexpr std::string_view kLongAbout =
    "Hourloom notification service\n\n"
    "Provides desktop notifications for time tracking data from Hourloom.\n"
    "Use --output-only to print notifications to stdout instead of showing desktop notifications "
    "(useful for scripting or integration with other tools(hl-desk)).";

struct Sub {
  std::string_view name;
  std::optional<Command> command;  // none: help
  std::string_view help;
  bool has_testing;
};

constexpr Sub kSubs[] = {
    {"start", Command::Start,
     "Start the notification service (use --output-only to print notifications instead of showing them)", false},
    {"checkin", Command::Checkin,
     "Send a summary notification (use --output-only to print to stdout instead of showing notification)", true},
    {"checkin-detailed", Command::CheckinDetailed,
     "Send a detailed summary with all category levels (parent and leaf categories)", true},
    {"help", std::nullopt, "Print this message or the help of the given subcommand(s)", false},
};

const Sub* find_sub(std::string_view name) {
  for (const Sub& s : kSubs)
    if (s.name == name) return &s;
  return nullptr;
}

std::string main_help(bool long_form) {
  std::string out = fmt::format("{}\n\nUsage: hl-notify [OPTIONS] [COMMAND]\n\nCommands:\n", long_form ? kLongAbout : kAbout);
  for (const Sub& s : kSubs) out += fmt::format("  {:<16}  {}\n", s.name, s.help);
  out +=
      "\nOptions:\n"
      "  -v, --verbose          Verbose logging\n"
      "  -c, --config <CONFIG>  Path to custom configuration file\n"
      "      --testing          Testing mode (port 5666)\n"
      "      --port <PORT>      Port to connect to Hourloom server\n"
      "  -o, --output-only      Only print JSON to stdout, no desktop notifications\n"
      "  -h, --help             Print help\n"
      "  -V, --version          Print version\n";
  return out;
}

std::string sub_help(const Sub& s) {
  std::string out = fmt::format("{}\n\nUsage: hl-notify {}{}\n\nOptions:\n", s.help, s.name, " [OPTIONS]");
  if (s.has_testing) out += "      --testing  Testing mode\n";
  out += "  -h, --help     Print help\n";
  return out;
}

CliExit usage_error(std::string_view message, std::string_view usage) {
  return {2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage)};
}

std::optional<uint16_t> parse_port(std::string_view v) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  constexpr std::string_view kUsage = "hl-notify [OPTIONS] [COMMAND]";
  Cli cli;
  size_t i = 0;
  // Top-level options until the first word that is not one.
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> inline_value;
    if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    auto value = [&](std::string_view name) -> Result<std::string_view, CliExit> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) {
        return err(usage_error(fmt::format("a value is required for '{}' but none was supplied", name), kUsage));
      }
      return args[++i];
    };
    if (a == "-v" || a == "--verbose") {
      cli.verbose = true;
    } else if (a == "-c" || a == "--config") {
      auto v = value("--config <CONFIG>");
      if (!v) return err(v.error());
      cli.config = std::filesystem::path(std::string(*v));
    } else if (a == "--testing") {
      cli.testing = true;
    } else if (a == "--port") {
      auto v = value("--port <PORT>");
      if (!v) return err(v.error());
      auto port = parse_port(*v);
      if (!port) {
        return err(usage_error(
            fmt::format("invalid value '{}' for '--port <PORT>': {} is not in 0..=65535", *v, *v), kUsage));
      }
      cli.port = port;
    } else if (a == "-o" || a == "--output-only") {
      cli.output_only = true;
    } else if (a == "-h" || a == "--help") {
      return err(CliExit{0, main_help(a == "--help")});
    } else if (a == "-V" || a == "--version") {
      return err(CliExit{0, fmt::format("hl-notify {}\n", kVersion)});
    } else if (a.starts_with("-") && a != "-") {
      return err(usage_error(fmt::format("unexpected argument '{}' found", args[i]), kUsage));
    } else {
      break;
    }
  }
  if (i == args.size()) return cli;

  const Sub* sub = find_sub(args[i]);
  if (sub == nullptr) return err(usage_error(fmt::format("unrecognized subcommand '{}'", args[i]), kUsage));
  ++i;
  if (!sub->command) {
    // "help [COMMAND]"
    if (i == args.size()) return err(CliExit{0, main_help(true)});
    const Sub* about = find_sub(args[i]);
    if (about == nullptr) return err(usage_error(fmt::format("unrecognized subcommand '{}'", args[i]), kUsage));
    return err(CliExit{0, sub_help(*about)});
  }
  cli.command = sub->command;
  const std::string sub_usage = fmt::format("hl-notify {} [OPTIONS]", sub->name);
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--testing" && sub->has_testing) {
      cli.command_testing = true;
    } else if (a == "-h" || a == "--help") {
      return err(CliExit{0, sub_help(*sub)});
    } else {
      return err(usage_error(fmt::format("unexpected argument '{}' found", a), sub_usage));
    }
  }
  return cli;
}

}  // namespace hl::notify
