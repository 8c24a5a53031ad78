// The in-place edit of [autostart] modules: text in, text out.
#include "hl/desk/module_list_edit.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "hl/desk/config_edit.h"

namespace hl::desk::config_edit {
namespace {

// Ends inside [autostart], so a "modules = ..." line appended by a case belongs to that table. A
// new table header added at the end here would move the list elsewhere.
const std::string kHead = "port = 5600\ndiscovery_paths = []\n\n[autostart]\nenabled = true\nminimized = true\n";
// The same settings with [autostart] as an inline table.
const std::string kTop = "port = 5600\ndiscovery_paths = []\n";
// Stops right before the list, so a case has to supply both the list and the closing brace. It
// must begin with kTop, because some cases cut that prefix off with substr to put module_args
// between the two parts.
const std::string kInline = kTop + "autostart = { enabled = true, minimized = true, modules = ";

struct Case {
  std::string name;
  std::string in;
  std::string module;
  // True asks for the module to be listed, false for every entry of that name to be gone, whether
  // it is a plain string or a table.
  bool wanted;
  std::string out;  // the whole edited document; empty: unchanged
};

TEST(ModuleListEdit, Layouts) {
  // An added entry goes last and copies the separator in use: ", " on a one-line list, a comma and
  // an indented new line in the written layout. Removing the last entry also takes the comma
  // before it, unless the list had a trailing comma: then the earlier comma stays, together with
  // the comment behind it. Arguments of a removed table entry move to module_args, so { name =
  // "hl-x", args = "--poll 5" } becomes "hl-x" = "--poll 5" there, in whichever form module_args
  // is already written.
  const std::vector<Case> cases = {
      {"one-line list grows on its line", kHead + "modules = [\"hl-watcher-afk\"]\n", "hl-watcher-window", true,
       kHead + "modules = [\"hl-watcher-afk\", \"hl-watcher-window\"]\n"},
      {"one-line list loses its first entry without a blank", kHead + "modules = [\"hl-watcher-afk\", \"hl-watcher-window\"]\n",
       "hl-watcher-afk", false, kHead + "modules = [\"hl-watcher-window\"]\n"},
      {"written layout loses its last entry", kHead + "modules = [\n  \"hl-watcher-afk\",\n  \"hl-watcher-window\"\n]\n",
       "hl-watcher-window", false, kHead + "modules = [\n  \"hl-watcher-afk\"\n]\n"},
      {"written layout gets it back", kHead + "modules = [\n  \"hl-watcher-afk\"\n]\n", "hl-watcher-window", true,
       kHead + "modules = [\n  \"hl-watcher-afk\",\n  \"hl-watcher-window\"\n]\n"},
      {"empty list", kHead + "modules = []\n", "hl-watcher-afk", true, kHead + "modules = [\n  \"hl-watcher-afk\"\n]\n"},
      {"emptied list", kHead + "modules = [\n  \"hl-watcher-afk\"\n]\n", "hl-watcher-afk", false,
       kHead + "modules = [\n]\n"},
      {"a comment after an entry stays on its line",
       kHead + "modules = [\n  \"hl-watcher-afk\", # idle time\n  \"hl-watcher-window\",\n]\n", "hl-watcher-window", false,
       kHead + "modules = [\n  \"hl-watcher-afk\", # idle time\n]\n"},
      {"a middle entry", kHead + "modules = [\n  \"a\", # one\n  \"hl-b\", # two\n  \"c\"\n]\n", "hl-b", false,
       kHead + "modules = [\n  \"a\", # one\n  \"c\"\n]\n"},
      {"listed twice, removed twice", kHead + "modules = [\"hl-x\", { name = \"hl-x\" }, \"hl-y\"]\n", "hl-x", false,
       kHead + "modules = [\"hl-y\"]\n"},
      {"listed already as a table", kHead + "modules = [{ name = \"hl-x\", args = \"-v\" }]\n", "hl-x", true, ""},
      {"arguments of a removed entry are kept",
       kHead + "modules = [\"hl-a\", { name = \"hl-x\", args = \"--poll 5\" }]\n", "hl-x", false,
       kHead + "modules = [\"hl-a\"]\n\n[module_args]\n\"hl-x\" = \"--poll 5\"\n"},
      {"an existing argument string is replaced in place",
       kHead + "modules = [{ name = \"hl-x\", args = \"--new\" }]\n\n[module_args]\nhl-x = \"--old\" # mine\nhl-z = \"\"\n",
       "hl-x", false, kHead + "modules = []\n\n[module_args]\nhl-x = \"--new\" # mine\nhl-z = \"\"\n"},
      // The blank before "]" belongs to the last entry, so the new one follows it.
      {"comments and other keys are untouched",
       "# mine\nport = 5600 # port\ndiscovery_paths = [ \"/a\", # x\n]\n[autostart] # start\nenabled = true\nminimized = "
       "true\nmodules = [ \"hl-a\" ] # list\n[updates]\nauto_download = false\n",
       "hl-b", true,
       "# mine\nport = 5600 # port\ndiscovery_paths = [ \"/a\", # x\n]\n[autostart] # start\nenabled = true\nminimized = "
       "true\nmodules = [ \"hl-a\" , \"hl-b\"] # list\n[updates]\nauto_download = false\n"},
      {"inline [autostart] grows its list in place", kInline + "[\"hl-a\"] }\n", "hl-b", true,
       kInline + "[\"hl-a\", \"hl-b\"] }\n"},
      {"inline [autostart] and inline module_args",
       kInline + "[\"hl-a\", { name = \"hl-x\", args = \"-v\" }] }\nmodule_args = { \"hl-z\" = \"-q\" } # mine\n", "hl-x",
       false, kInline + "[\"hl-a\"] }\nmodule_args = { \"hl-z\" = \"-q\", \"hl-x\" = \"-v\" } # mine\n"},
      {"inline module_args value replaced in place",
       kInline + "[{ name = \"hl-x\", args = \"--new\" }] }\nmodule_args = { hl-x = \"--old\", \"hl-z\" = \"-q\" }\n",
       "hl-x", false, kInline + "[] }\nmodule_args = { hl-x = \"--new\", \"hl-z\" = \"-q\" }\n"},
      {"empty inline module_args", kTop + "module_args = {}\n" + kInline.substr(kTop.size()) +
           "[{ name = \"hl-x\", args = \"-v\" }] }\n", "hl-x", false,
       kTop + "module_args = { \"hl-x\" = \"-v\" }\n" + kInline.substr(kTop.size()) + "[] }\n"},
      {"module_args as dotted keys", kTop + "module_args.hl-z = \"-q\"\n" + kInline.substr(kTop.size()) +
           "[{ name = \"hl-x\", args = \"-v\" }] }\n", "hl-x", false,
       kTop + "module_args.hl-z = \"-q\"\nmodule_args.\"hl-x\" = \"-v\"\n" + kInline.substr(kTop.size()) + "[] }\n"},
  };
  for (const auto& c : cases) {
    auto edited = edit_autostart_modules(c.in, c.module, c.wanted);
    ASSERT_TRUE(edited) << c.name << ": " << edited.error();
    EXPECT_EQ(edited->changed, !c.out.empty()) << c.name;
    // For an unchanged case the text must equal the input byte for byte, not merely parse to the
    // same settings.
    EXPECT_EQ(edited->text, c.out.empty() ? c.in : c.out) << c.name;
    if (!c.out.empty()) {
      // The comparison above only shows that the text is the expected one. Parsing it also catches
      // an expected text that is not a valid configuration.
      EXPECT_TRUE(parse_user_config(edited->text)) << c.name << "\n" << edited->text;
    }
  }
}

TEST(ModuleListEdit, ArrayOfTables) {
  const std::string in = kHead + "\n[[autostart.modules]]\nname = \"hl-a\"\nargs = \"-v\"\n\n[updates]\nauto_download = true\n";
  auto added = edit_autostart_modules(in, "hl-b", true);
  ASSERT_TRUE(added);
  // The new block goes after the blank line that ends the last modules block and before [updates],
  // so no blank line separates it from [updates].
  EXPECT_EQ(added->text, kHead + "\n[[autostart.modules]]\nname = \"hl-a\"\nargs = \"-v\"\n\n[[autostart.modules]]\nname = "
                                 "\"hl-b\"\n[updates]\nauto_download = true\n");
  // Starts again from the original text, not from the added one, so hl-a is the only entry. With
  // it gone, "modules = []" takes the place of the block and must stand under the [autostart]
  // keys, ahead of the next header, to remain part of that table.
  auto removed = edit_autostart_modules(in, "hl-a", false);
  ASSERT_TRUE(removed);
  // The arguments are handed back to the caller as well as being written to [module_args] in the
  // text.
  EXPECT_EQ(removed->removed_args, "-v");
  EXPECT_EQ(removed->text,
            kHead + "modules = []\n\n[updates]\nauto_download = true\n\n[module_args]\n\"hl-a\" = \"-v\"\n");
  EXPECT_TRUE(parse_user_config(removed->text)) << removed->text;
}

TEST(ModuleListEdit, RefusedDocuments) {
  // A missing list is an error even for a removal, which would have nothing to do. The non-table
  // module_args matters in the third document because the removed entry has arguments that need a
  // place there.
  for (auto [in, error] : std::vector<std::pair<std::string, std::string>>{
           {kHead + "modules = \"hl-a\"\n", "Config file's [autostart] modules is not a list"},
           {"port = 5600\n", "Config file has no [autostart] modules list"},
           {"module_args = 3\n" + kHead + "modules = [{ name = \"hl-x\", args = \"-v\" }]\n",
            "Config file has a non-table module_args"}}) {
    auto r = edit_autostart_modules(in, "hl-x", false);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error);
  }
}

class ModuleToggleFile : public testing::ScratchTest {};

TEST_F(ModuleToggleFile, StopThenStartRestoresTheFile) {
  // record_autostart_change takes no path, so the file has to lie where that function looks for
  // it.
  const fs::path config = local / "hourloom" / "hl-desk" / "config.toml";
  // The default configuration lists hl-watcher-afk and then hl-watcher-window. Only the last entry
  // can make the round trip below byte for byte, since an entry that comes back is put at the end
  // of the list.
  const std::string written = render_user_config(default_user_config());
  testing::write_file(config, written);
  testing::ScopedLogCapture log;
  record_autostart_change("hl-watcher-window", false);
  EXPECT_EQ(log->count("Removed hl-watcher-window from autostart modules"), 1u) << log->all();
  EXPECT_EQ(parse_user_config(testing::read_file(config))->autostart.modules,
            std::vector<ModuleEntry>{ModuleEntry::plain("hl-watcher-afk")});
  record_autostart_change("hl-watcher-window", true);
  EXPECT_EQ(testing::read_file(config), written);

  // The port is a string here, so the text does not pass as a configuration. The edit must then
  // leave the file as it is and report the failure in the log, which is why both are checked.
  testing::write_file(config, "port = \"x\"\n");
  record_autostart_change("hl-watcher-afk", false);
  EXPECT_EQ(log->count("Could not save autostart change for hl-watcher-afk: Config file is malformed, not updating it"),
            1u);
  EXPECT_EQ(testing::read_file(config), "port = \"x\"\n");
}

}  // namespace
}  // namespace hl::desk::config_edit
