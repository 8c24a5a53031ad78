// The command line of hl-notify, declared on the shared parser.
#include "hl/notify/cli.h"

namespace hl::notify {

namespace cli = platform::cli;

// The options are bound to fields of out, which parse fills in, so out has to outlive cmd and its
// fields mean nothing before parse returns.
Result<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  Cli out;
  cli::Command cmd("hl-notify", "Hourloom notification service");
  cmd.version(std::string(kVersion));
  cmd.long_about(
      "Hourloom notification service\n\n"
      "Provides desktop notifications for time tracking data from Hourloom.\n"
      "Use --output-only to print notifications to stdout instead of showing desktop notifications "
      "(useful for scripting or integration with other tools(hl-desk)).");
  cmd.flag("verbose", "Verbose logging", out.verbose).short_name('v');
  cmd.value("config", "CONFIG", "Path to custom configuration file", out.config, cli::path).short_name('c');
  cmd.flag("testing", "Testing mode (port 5666)", out.testing);
  cmd.value("port", "PORT", "Port to connect to Hourloom server", out.port, cli::port);
  cmd.flag("output-only", "Only print JSON to stdout, no desktop notifications", out.output_only).short_name('o');
  cmd.subcommand("start",
                 "Start the notification service (use --output-only to print notifications instead of showing them)");
  // Its help offers --output-only, so the option is taken after its name too.
  auto& checkin = cmd.subcommand(
      "checkin", "Send a summary notification (use --output-only to print to stdout instead of showing notification)");
  // Writes command_testing, not the testing field of the global flag, so the two positions stay
  // distinguishable. --output-only below shares one field with the global flag, so either position
  // turns it on.
  checkin.flag("testing", "Testing mode", out.command_testing);
  checkin.flag("output-only", "Only print JSON to stdout, no desktop notifications", out.output_only).short_name('o');
  cmd.subcommand("checkin-detailed", "Send a detailed summary with all category levels (parent and leaf categories)")
      .flag("testing", "Testing mode", out.command_testing);

  auto matches = cmd.parse(args);
  if (!matches) return err(matches.error());
  // With no subcommand given, out.command keeps its initial value.
  if (!matches->subcommands.empty()) {
    const std::string& name = matches->subcommands.front();
    // The last branch takes any name other than the first two, which holds only while exactly
    // three subcommands are declared. A fourth needs its own case here, or it would run as
    // checkin-detailed.
    out.command = name == "start" ? Command::Start : name == "checkin" ? Command::Checkin : Command::CheckinDetailed;
  }
  return out;
}

}  // namespace hl::notify
