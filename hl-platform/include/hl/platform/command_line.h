// The one command-line parser of the programs: a table of options and subcommands, declared in
// code, drives parsing, the help and version screens and the usage errors.
//
//   CommandLine cl;                                 // the program's own record
//   cli::Command cmd("hl-tool", "What the tool does");
//   cmd.version("1.0");
//   cmd.flag("verbose", "Enable debug logging", cl.verbose).short_name('v');
//   cmd.value("port", "PORT", "Port to connect to", cl.port, cli::port);
//   auto& sync = cmd.subcommand("sync", "Sync once");
//   sync.flag("dry-run", "Change nothing", cl.dry_run);
//   auto parsed = cmd.parse(cli::arguments(argc, argv));
//   if (!parsed) return cli::finish(parsed.error());   // help, version or a usage error
//   if (parsed->subcommands == std::vector<std::string>{"sync"}) ...
//
// Options bind to the caller's variables: a value is parsed by the option's value parser when
// it is met and stored at once, so the variables must outlive the Command. Options belong to the
// command they are declared on: a program's options stand before its subcommand's name, the
// subcommand's own options after it. Every command gets -h/--help; a command with a version
// gets -V/--version; a command with subcommands gets a `help [COMMAND]` subcommand.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl/models/result.h"

namespace hl::platform::cli {

// Parsing that ends the process instead of running it: help or version (status 0, text for
// standard output) or a usage error (status 2, text for standard error). The text ends with a
// line feed.
struct Exit {
  int status = 0;
  std::string text;
};

// Why a value parser refused a value. `reason` follows "invalid value 'V' for '--opt <OPT>': ".
struct Refusal {
  bool invalid_utf8 = false;
  std::string reason;

  static Refusal invalid(std::string reason) { return {false, std::move(reason)}; }
  // Reported as "invalid UTF-8 was detected in '--opt <OPT>'".
  static Refusal not_utf8() { return {true, {}}; }
};

template <class T>
using Parsed = hl::Result<T, Refusal>;

// Value parsers for common kinds of values; any callable `Parsed<T>(std::string_view)` serves.
// A decimal whole number from 0 to 65535.
Parsed<uint16_t> port(std::string_view value);
// The bytes as given, in the native form of a path; whether it exists is not looked at.
Parsed<std::filesystem::path> path(std::string_view value);

class Option {
 public:
  // A one-letter form (-v); a cluster of such switches (-vh) is accepted.
  Option& short_name(char c) {
    short_ = c;
    return *this;
  }
  // Shown instead of the help text by --help (not by -h).
  Option& long_help(std::string text) {
    long_help_ = std::move(text);
    return *this;
  }
  // Parsed as if given when the option (and its environment variable) is absent; shown in help.
  Option& default_value(std::string value) {
    default_ = std::move(value);
    return *this;
  }
  // The only values accepted, exactly; listed in help and in the refusal.
  Option& possible_values(std::vector<std::string> values) {
    possible_ = std::move(values);
    return *this;
  }
  // Read when the option is absent and the variable is set and not empty.
  Option& env(std::string name) {
    env_ = std::move(name);
    return *this;
  }
  // Giving both this option and the named one (of the same command) is a usage error.
  Option& conflicts_with(std::string long_name) {
    conflicts_.push_back(std::move(long_name));
    return *this;
  }

  // "--port <PORT>", "--verbose": how messages name the option.
  std::string spelled() const;

 private:
  friend class Command;
  enum class Builtin { None, Help, Version };

  std::string long_;
  char short_ = 0;
  std::string value_name_;  // empty: a flag
  std::string help_;
  std::string long_help_;
  std::optional<std::string> default_;
  std::vector<std::string> possible_;
  std::string env_;
  std::vector<std::string> conflicts_;
  Builtin builtin_ = Builtin::None;
  // Stores a flag (no value) or a parsed value into the bound variable.
  std::function<std::optional<Refusal>(std::optional<std::string_view>)> store_;
};

// What a successful parse chose: the names of the subcommands, outermost first (empty: none).
struct Matches {
  std::vector<std::string> subcommands;
};

class Command {
 public:
  Command(std::string name, std::string about);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds -V/--version, printing "<name> <text>".
  Command& version(std::string text);
  // Shown instead of the about text by --help and by `help`.
  Command& long_about(std::string text);

  // A switch: sets `target` to true when given.
  Option& flag(std::string long_name, std::string help, bool& target);

  // An option with one value, read by `parse` (a callable `Parsed<T>(std::string_view)`) and
  // stored into `target` (a T, or a std::optional<T> that stays empty when the option is absent).
  template <class Target, class Parse>
  Option& value(std::string long_name, std::string value_name, std::string help, Target& target, Parse parse) {
    return add_value(std::move(long_name), std::move(value_name), std::move(help),
                     [&target, parse = std::move(parse)](std::string_view v) -> std::optional<Refusal> {
                       auto r = parse(v);
                       if (!r) return std::move(r.error());
                       target = std::move(*r);
                       return std::nullopt;
                     });
  }

  // A subcommand with its own options, listed under "Commands:" in declaration order.
  Command& subcommand(std::string name, std::string about);

  // `args` without the program name.
  hl::Result<Matches, Exit> parse(std::span<const std::string_view> args) const;
  hl::Result<Matches, Exit> parse(const std::vector<std::string_view>& args) const {
    return parse(std::span<const std::string_view>(args));
  }

  // The help screen; `long_form` is what --help prints, the short form what -h prints.
  std::string help(bool long_form = false) const;

 private:
  Option& add_value(std::string long_name, std::string value_name, std::string help,
                    std::function<std::optional<Refusal>(std::string_view)> store);
  // The declared options, then --help and --version.
  std::vector<const Option*> all_options() const;
  bool has_long_help() const;
  std::string usage() const;
  Exit usage_error(std::string_view message) const;
  // Parses `value` into the option's variable; a refusal is the usage error returned.
  std::optional<Exit> store(const Option& o, std::optional<std::string_view> value) const;
  // After this command's last option: conflicts, then environment values and defaults.
  std::optional<Exit> finish(const std::vector<const Option*>& given) const;
  const Option* find_long(std::string_view name) const;
  const Option* find_short(char c) const;
  const Command* find_subcommand(std::string_view name) const;
  hl::Result<Matches, Exit> parse_from(std::span<const std::string_view> args, size_t i) const;
  // `help [COMMAND...]`: the long help of the named subcommand.
  Exit help_subcommand(std::span<const std::string_view> names) const;

  std::string name_;
  std::string usage_name_;  // "hl-tool sync" for a subcommand
  std::string about_;
  std::string long_about_;
  std::string version_;
  std::deque<Option> options_;  // a deque: the Option& handed out stay valid
  Option help_option_;
  std::optional<Option> version_option_;
  std::vector<std::unique_ptr<Command>> subcommands_;
};

// The process arguments after the program name.
std::vector<std::string_view> arguments(int argc, char** argv);

// Writes an Exit's text to standard output (status 0) or standard error and returns its status.
int finish(const Exit& exit);

}  // namespace hl::platform::cli
