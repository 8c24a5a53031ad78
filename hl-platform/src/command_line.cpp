// The command-line parser: arguments are read left to right; an option applies as soon as it is
// met, a subcommand's name hands the rest of the arguments to that subcommand.
#include "hl/platform/command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace hl::platform::cli {

namespace {

// Turns a program's arguments into stored values, or into an Exit holding the text to print and
// the status to end with. A Command is first built up with options and subcommands, whose store
// functions write straight into the caller's variables. Parsing then walks the arguments, storing
// as it goes, and a subcommand's name passes control down to that Command. Each level closes with
// a check of conflicts, after which environment variables and defaults fill the options that were
// not given. Help, version and errors all leave by the same error branch.
constexpr std::string_view kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// One line per entry: the heads padded to the longest, two spaces, the text.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [head, _] : rows) width = std::max(width, head.size());
  std::string out;
  // Heads of 5 and 8 characters give a width of 8, so the first is padded by 3 before the
  // two-space gap.
  for (const auto& [head, text] : rows) out += fmt::format("{:<{}}  {}\n", head, width, text);
  return out;
}

}  // namespace

Parsed<uint16_t> port(std::string_view v) {
  unsigned value = 0;
  // Five digits reach at most 99999, which cannot overflow the unsigned value; the range check
  // then refuses 65536 and up. Comparing the end pointer refuses trailing characters such as
  // "80x".
  if (!v.empty() && v.size() <= 5) {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc() && end == v.data() + v.size() && value <= 65535) return static_cast<uint16_t>(value);
  }
  return hl::err(Refusal::invalid("expected a number from 0 to 65535"));
}

// On Linux the argument's bytes are the path's native form.
Parsed<std::filesystem::path> path(std::string_view value) { return std::filesystem::path(std::string(value)); }

// Both names start out equal. name_ is what a parent matches and what the version line prints;
// usage_name_ is replaced in a subcommand by the whole chain of names.
Command::Command(std::string name, std::string about)
    : name_(name), usage_name_(std::move(name)), about_(std::move(about)) {
  help_option_.long_ = "help";
  help_option_.short_ = 'h';
  help_option_.builtin_ = Option::Builtin::Help;
}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  // The option exists only from this call on, so a command without a version text does not list it
  // in its help.
  version_option_.emplace();
  version_option_->long_ = "version";
  version_option_->short_ = 'V';
  version_option_->help_ = "Print version";
  version_option_->builtin_ = Option::Builtin::Version;
  return *this;
}

Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}

Option& Command::flag(std::string long_name, std::string help, bool& target) {
  Option& o = options_.emplace_back();
  o.long_ = std::move(long_name);
  o.help_ = std::move(help);
  // The target is held by reference and must outlive every parse of this command. It is only ever
  // set to true, so its starting value is the caller's to choose.
  o.store_ = [&target](std::optional<std::string_view>) -> std::optional<Refusal> {
    target = true;
    return std::nullopt;
  };
  return o;
}

Option& Command::add_value(std::string long_name, std::string value_name, std::string help,
                           std::function<std::optional<Refusal>(std::string_view)> store) {
  Option& o = options_.emplace_back();
  // A non-empty value name is what makes the parser ask for a value; with an empty one the option
  // would be read as a switch.
  o.long_ = std::move(long_name);
  o.value_name_ = std::move(value_name);
  o.help_ = std::move(help);
  o.store_ = [store = std::move(store)](std::optional<std::string_view> v) { return store(v.value_or("")); };
  return o;
}

Command& Command::subcommand(std::string name, std::string about) {
  // The command is held through a pointer, so the reference returned below stays valid when more
  // subcommands are added.
  auto sub = std::make_unique<Command>(name, std::move(about));
  // Built from the parent's usage name: "run" under "prog" becomes "prog run", and a command
  // nested in it continues from there.
  sub->usage_name_ = fmt::format("{} {}", usage_name_, name);
  subcommands_.push_back(std::move(sub));
  return *subcommands_.back();
}

// The command's own options come before the built-in ones. The lookups return the first match, so
// an own option that uses "help" or 'h' takes precedence over the built-in. The pointers refer
// into this command.
std::vector<const Option*> Command::all_options() const {
  std::vector<const Option*> all;
  for (const auto& o : options_) all.push_back(&o);
  all.push_back(&help_option_);
  if (version_option_) all.push_back(&*version_option_);
  return all;
}

bool Command::has_long_help() const {
  return !long_about_.empty() ||
         std::any_of(options_.begin(), options_.end(), [](const Option& o) { return !o.long_help_.empty(); });
}

// Gives "--port <PORT>" for an option with a value and "--quiet" for a switch; help and error
// messages share this spelling.
std::string Option::spelled() const {
  std::string s = fmt::format("--{}", long_);
  if (!value_name_.empty()) s += fmt::format(" <{}>", value_name_);
  return s;
}

std::string Command::usage() const {
  std::string s = fmt::format("Usage: {}", usage_name_);
  if (!options_.empty()) s += " [OPTIONS]";
  if (!subcommands_.empty()) s += " [COMMAND]";
  return s;
}

Exit Command::usage_error(std::string_view message) const {
  return {2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage())};
}

std::string Command::help(bool long_form) const {
  const std::string& about = long_form && !long_about_.empty() ? long_about_ : about_;
  std::string out;
  if (!about.empty()) out += about + "\n\n";
  out += usage() + "\n\n";

  if (!subcommands_.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : subcommands_) rows.emplace_back("  " + sub->name_, sub->about_);
    // Listed only when the command has no "help" of its own, matching the order in which
    // parse_from looks the name up.
    if (!find_subcommand("help")) rows.emplace_back("  help", kHelpSubcommandAbout);
    out += "Commands:\n" + table(rows) + "\n";
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option* o : all_options()) {
    // "  -h, " is six characters wide, so six blanks keep the long names of options without a
    // short one in the same column.
    std::string head = o->short_ ? fmt::format("  -{}, ", o->short_) : std::string(6, ' ');
    head += o->spelled();
    std::string text = long_form && !o->long_help_.empty() ? o->long_help_ : o->help_;
    if (o->builtin_ == Option::Builtin::Help)
      text = !has_long_help() ? "Print help"
             : long_form      ? "Print help (see a summary with '-h')"
                              : "Print help (see more with '--help')";
    if (!o->env_.empty()) text += fmt::format(" [env: {}]", o->env_);
    if (o->default_) text += fmt::format(" [default: {}]", *o->default_);
    if (!o->possible_.empty()) text += fmt::format(" [possible values: {}]", fmt::join(o->possible_, ", "));
    rows.emplace_back(std::move(head), std::move(text));
  }
  out += "Options:\n" + table(rows);
  return out;
}

const Option* Command::find_long(std::string_view name) const {
  for (const Option* o : all_options())
    if (o->long_ == name) return o;
  return nullptr;
}

const Option* Command::find_short(char c) const {
  for (const Option* o : all_options())
    if (o->short_ != 0 && o->short_ == c) return o;
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sub : subcommands_)
    if (sub->name_ == name) return sub.get();
  return nullptr;
}

namespace {

// The options one command has met so far.
struct Given {
  // Options are compared by address, so the short and the long spelling of one option count as the
  // same.
  std::vector<const Option*> options;
  bool has(const Option* o) const { return std::find(options.begin(), options.end(), o) != options.end(); }
};

}  // namespace

hl::Result<Matches, Exit> Command::parse(std::span<const std::string_view> args) const { return parse_from(args, 0); }

// Values are stored at once, so a parse that fails later leaves the targets of earlier options
// already changed.
hl::Result<Matches, Exit> Command::parse_from(std::span<const std::string_view> args, size_t i) const {
  Given given;

  // Stores one option's value; help, version and every refusal end the parse.
  auto apply = [&](const Option& o, std::optional<std::string_view> value, bool long_form) -> std::optional<Exit> {
    if (given.has(&o)) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", o.spelled()));
    given.options.push_back(&o);
    switch (o.builtin_) {
      case Option::Builtin::Help: return Exit{0, help(long_form)};
      case Option::Builtin::Version: return Exit{0, fmt::format("{} {}\n", name_, version_)};
      case Option::Builtin::None: break;
    }
    return store(o, value);
  };

  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      std::string_view name = a.substr(2);
      std::optional<std::string_view> value;
      // Only the first '=' splits: "--out=a=b" gives the value "a=b". "--out=" gives an empty
      // value, which still counts as present and does not take the next argument.
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Option* o = find_long(name);
      if (!o) return hl::err(usage_error(fmt::format("unexpected argument '{}' found", a)));
      if (o->value_name_.empty()) {
        if (value) return hl::err(usage_error(fmt::format("unexpected value '{}' for '{}' found", *value, o->spelled())));
      } else if (!value) {
        if (i + 1 >= args.size())
          return hl::err(usage_error(fmt::format("a value is required for '{}' but none was supplied", o->spelled())));
        // The next argument is taken whatever it looks like, so in "--out --help" the value is
        // "--help".
        value = args[++i];
      }
      // The last argument selects the long help for "--help"; the short spelling passes false and
      // gets the summary.
      if (auto stop = apply(*o, value, true)) return hl::err(std::move(*stop));
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A cluster of switches (-vh); an option with a value takes the rest of the cluster
      // (-cFILE, -c=FILE) or else the next argument.
      for (size_t k = 1; k < a.size(); ++k) {
        const Option* o = find_short(a[k]);
        if (!o) return hl::err(usage_error(fmt::format("unexpected argument '-{}' found", a[k])));
        if (o->value_name_.empty()) {
          if (auto stop = apply(*o, std::nullopt, false)) return hl::err(std::move(*stop));
          continue;
        }
        // In "-vcFILE" the switch v is applied first, then c takes "FILE" from the remaining
        // characters.
        std::string_view rest = a.substr(k + 1);
        std::optional<std::string_view> value;
        if (!rest.empty() && rest[0] == '=')
          value = rest.substr(1);
        else if (!rest.empty())
          value = rest;
        else if (i + 1 < args.size())
          value = args[++i];
        else
          return hl::err(usage_error(fmt::format("a value is required for '{}' but none was supplied", o->spelled())));
        if (auto stop = apply(*o, value, false)) return hl::err(std::move(*stop));
        // The value used up the rest of the cluster, so its characters must not be read as
        // switches.
        break;
      }
    } else if (!subcommands_.empty()) {
      const Command* sub = find_subcommand(a);
      // Reached only when no subcommand is called "help"; the arguments after it are names to look
      // up, not options.
      if (!sub && a == "help") return hl::err(help_subcommand(args.subspan(i + 1)));
      if (!sub) return hl::err(usage_error(fmt::format("unrecognized subcommand '{}'", a)));
      // This level is settled before the subcommand parses, so its conflicts and refused values
      // are reported first. Arguments after the name belong to the subcommand alone.
      if (auto stop = finish(given.options)) return hl::err(std::move(*stop));
      auto matches = sub->parse_from(args, i + 1);
      // Names are put in front as the calls return: for "remote add" the inner level yields "add",
      // then this one makes it "remote", "add".
      if (matches) matches->subcommands.insert(matches->subcommands.begin(), std::string(a));
      return matches;
    } else {
      return hl::err(usage_error(fmt::format("unexpected argument '{}' found", a)));
    }
  }
  if (auto stop = finish(given.options)) return hl::err(std::move(*stop));
  return Matches{};
}

// Values from the command line, the environment and the defaults all pass through here, so a
// default outside the possible values is refused too. A switch has no value and skips that check.
std::optional<Exit> Command::store(const Option& o, std::optional<std::string_view> value) const {
  if (value && !o.possible_.empty() && std::find(o.possible_.begin(), o.possible_.end(), *value) == o.possible_.end())
    return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", *value, o.spelled(),
                                   fmt::join(o.possible_, ", ")));
  auto refused = o.store_(value);
  if (!refused) return std::nullopt;
  if (refused->invalid_utf8) return usage_error(fmt::format("invalid UTF-8 was detected in '{}'", o.spelled()));
  return usage_error(fmt::format("invalid value '{}' for '{}': {}", value.value_or(""), o.spelled(), refused->reason));
}

// Conflicts are checked first and only among options met on the command line, so a value from the
// environment or a default cannot cause one. It is enough that one option of a pair names the
// other.
std::optional<Exit> Command::finish(const std::vector<const Option*>& given) const {
  auto has = [&](const Option* o) { return std::find(given.begin(), given.end(), o) != given.end(); };
  for (const Option& o : options_) {
    if (!has(&o)) continue;
    for (const std::string& name : o.conflicts_)
      if (const Option* other = find_long(name); other && has(other))
        return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", o.spelled(), other->spelled()));
  }
  for (const Option& o : options_) {
    if (has(&o) || o.value_name_.empty()) continue;
    if (!o.env_.empty()) {
      const char* v = std::getenv(o.env_.c_str());
      // An empty variable counts as unset and leaves the default to apply. A non-empty one wins,
      // and the continue keeps the default from overwriting it.
      if (v && *v) {
        if (auto stop = store(o, std::string_view(v))) return stop;
        continue;
      }
    }
    if (o.default_)
      if (auto stop = store(o, std::string_view(*o.default_))) return stop;
  }
  return std::nullopt;
}

// Follows the names down from this command; with none, it shows this command's own help. An
// unknown name is reported by the deepest command reached, so the usage line shown is that
// command's.
Exit Command::help_subcommand(std::span<const std::string_view> names) const {
  const Command* c = this;
  for (std::string_view name : names) {
    const Command* sub = c->find_subcommand(name);
    if (!sub) return c->usage_error(fmt::format("unrecognized subcommand '{}'", name));
    c = sub;
  }
  return {0, c->help(true)};
}

// Skips argv[0], the program's name. The views point into argv and are valid only as long as those
// strings are.
std::vector<std::string_view> arguments(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int finish(const Exit& exit) {
  // Requested text such as help goes to standard output, where it can be piped; errors go to
  // standard error.
  std::FILE* out = exit.status == 0 ? stdout : stderr;
  std::fputs(exit.text.c_str(), out);
  std::fflush(out);
  return exit.status;
}

}  // namespace hl::platform::cli
