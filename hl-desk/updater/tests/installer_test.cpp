#include "hl/updater/installer.h"

#include <gtest/gtest.h>

#include "program_folder_fixture.h"

namespace hl::updater {
namespace {

using namespace testing;

// The UTF-16 text that the hex of utf16_hex spells.
std::u16string units(std::string_view hex) {
  std::u16string out;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4)
    out += static_cast<char16_t>(std::stoul(std::string(hex.substr(i, 4)), nullptr, 16));
  return out;
}

// What /RUN= of the installer's command line spells: the tail that the C runtime splits back
// into the arguments.
TEST(InstallerParameters, RestartArgumentsReachTheNewProgramAsTheyAre) {
  struct Case {
    std::vector<std::string> args;
    std::u16string tail;
  };
  const std::vector<Case> cases = {
      {{}, u""},
      {{"--daemon", "--port", "5600"}, u"--daemon --port 5600"},
      {{"--profile", "my work"}, u"--profile \"my work\""},
      {{""}, u"\"\""},
      {{"say \"hi\""}, u"\"say \\\"hi\\\"\""},
      {{"C:\\my dir\\"}, u"\"C:\\my dir\\\\\""},  // a final backslash would escape the closing quote
      {{"C:\\dir\\x"}, u"C:\\dir\\x"},
      {{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}, u"caf\u00E9 \U0001F600"},
      {{"bad\xFF"}, u"bad\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string params = installer_parameters(42, c.args, fs::path("C:\\Users\\a b\\Hourloom"));
    const std::string head = "/S /WAITPID=42 /RUN=";
    ASSERT_TRUE(params.starts_with(head)) << params;
    const size_t folder = params.find(" /D=");
    ASSERT_NE(folder, std::string::npos) << params;
    EXPECT_EQ(params.substr(folder), " /D=C:\\Users\\a b\\Hourloom");  // last, unquoted
    const std::string hex = params.substr(head.size(), folder - head.size());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(units(hex), c.tail) << params;
  }
}

class InstallerFormTest : public ProgramFolderTest {};

// The installer form keeps the verified download as an installer beside the program folder
// and nothing else; a tampered one is gone before anything could run it.
TEST_F(InstallerFormTest, OnlyAVerifiedInstallerIsKeptAndStarted) {
  FeedServer feed;
  SigningKey key;
  const std::string installer = "MZ installer bytes";
  std::string tampered = installer;
  tampered[3] ^= 1;
  feed.put_file("setup.exe", installer);
  feed.put_file("tampered.exe", tampered);
  UpdaterConfig c = loopback_config(feed, key, folder_);
  c.form = PackageForm::Installer;
  auto updater = Updater::create(c);
  ASSERT_TRUE(updater) << updater.error();

  feed.set_description(FeedServer::description("0.14.4", feed.url("/files/tampered.exe"), tampered.size(),
                                               key.signature_file(installer)));
  auto found = updater->check();
  ASSERT_TRUE(found && *found) << (found ? "no update found" : found.error());
  auto refused = updater->download(**found, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ignature"), std::string::npos) << refused.error();
  expect_untouched();

  feed.set_description(FeedServer::description("0.14.4", feed.url("/files/setup.exe"), installer.size(),
                                               key.signature_file(installer)));
  found = updater->check();
  ASSERT_TRUE(found && *found) << (found ? "no update found" : found.error());
  auto package = updater->download(**found, {}, {});
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->path().extension(), ".exe");
  EXPECT_EQ(read_file(package->path()), installer);
  // These bytes are no program (and Linux has no shell to start one with): the start fails,
  // and the file goes with it.
  auto started = updater->install(std::move(*package));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Cannot start the installer"), std::string::npos) << started.error();
  expect_untouched();
}

}  // namespace
}  // namespace hl::updater
