// hl-desk's command line: its option table for the shared parser; the program entry resolves
// the profile and hands over to run().
#include "hl/desk/cli.h"

#include <cstdio>
#include <vector>

#include "hl/desk/cli_args.h"
#include "hl/desk/profile.h"
#include "hl/desk/run.h"
#include "hl/models/product.h"
#include "hl/models/text.h"

namespace hl::desk {

namespace cli = hl::platform::cli;

namespace {

// Turns the process arguments into the settings the desktop program runs with. One function binds
// the options to a CommandLine, and both the help text and the real parse go through it, so the
// two list the same options. The entry then resolves the profile, exports it, stores the CliArgs
// and starts run(), in that order. A refused argument or profile ends the process before anything
// is exported or stored.
constexpr std::string_view kAbout = "Hourloom desktop program: the local time-tracking server and its watchers";

cli::Parsed<std::string> utf8_text(std::string_view v) {
  if (!models::valid_utf8(v)) return hl::err(cli::Refusal::not_utf8());
  return std::string(v);
}

// The options, bound to `cl`.
void declare(cli::Command& cmd, CommandLine& cl) {
  cmd.version(std::string(models::kDeskVersion));
  cmd.flag("testing", "Run in testing mode (port 5666, separate database). Alias for --profile testing", cl.testing);
  cmd.value("profile", "PROFILE",
            "Run an isolated instance under this profile name (data, config, logs and lockfile are separate). "
            "--testing is an alias for --profile testing",
            cl.profile, utf8_text);
  cmd.flag("verbose", "Enable verbose/debug logging", cl.verbose).short_name('v');
  cmd.value("port", "PORT", "Override the port number", cl.port, cli::port);
  cmd.flag("daemon", "Run without GUI \u2014 no tray icon or windows, suitable for headless servers", cl.daemon);
  cmd.flag("mini", "Run the lightweight tray and server mode without the web view (saves about 400 MB on Linux)",
           cl.mini)
      .conflicts_with("daemon");
}

}  // namespace

std::string help_text() {
  // Declaring the options needs fields to bind to, even though nothing is parsed here.
  CommandLine unused;
  cli::Command cmd{std::string(kProgramName), std::string(kAbout)};
  declare(cmd, unused);
  return cmd.help();
}

hl::Result<CommandLine, CommandLineExit> parse_command_line(std::span<const std::string_view> args) {
  // The command is bound to the fields of cl and parse() fills them, so cl must outlive cmd.
  CommandLine cl;
  cli::Command cmd{std::string(kProgramName), std::string(kAbout)};
  declare(cmd, cl);
  auto parsed = cmd.parse(args);
  if (!parsed) return hl::err(std::move(parsed.error()));
  return cl;
}

int main(int argc, char** argv) {
  auto parsed = parse_command_line(cli::arguments(argc, argv));
  if (!parsed) return cli::finish(parsed.error());
  const CommandLine& cl = *parsed;

  auto profile = resolve_profile(cl.profile, cl.testing);
  if (!profile) {
    std::fprintf(stderr, "error: %s\n", profile.error().c_str());
    return 2;
  }
  export_profile_env(*profile);

  CliArgs args;
  // Taken from the resolved profile and not from cl.testing, so "--profile testing" sets it just
  // as "--testing" does.
  args.testing = *profile == models::kTestingProfile;
  args.verbose = cl.verbose;
  args.port = cl.port;
  args.daemon = cl.daemon;
  args.mini = cl.mini;
  args.profile = *profile;
  // run() takes no parameters, so the settings must be stored before it starts.
  set_cli_args(std::move(args));
  return run();
}

}  // namespace hl::desk
