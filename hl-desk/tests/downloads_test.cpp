// Names for web-view downloads.
#include "hl/desk/downloads.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace hl::desk::downloads {
namespace {

class DownloadNames : public testing::ScratchTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Only the GTK shell names web-view downloads; these names are UTF-8, which the Windows
    // build's paths do not take from narrow text.
    GTEST_SKIP() << "downloads are named by the Linux shell only";
#endif
    testing::ScratchTest::SetUp();
  }
  hl::Result<fs::path, std::string> choose(const std::string& name) {
    return choose_download_path(claimed, root / "Downloads", fs::path("/tmp/suggested") / name);
  }
  std::set<std::string> claimed;
};

TEST_F(DownloadNames, RefusedNames) {
  struct Case {
    std::string name, error;
  };
  for (const auto& c : std::vector<Case>{{"..", "Download has no filename"},
                                         {".", "Download has no filename"},
                                         {"con.txt", "Download filename is reserved on Windows"},
                                         {"Nul", "Download filename is reserved on Windows"},
                                         {"com1.tar.gz", "Download filename is reserved on Windows"},
                                         {"LPT9", "Download filename is reserved on Windows"},
                                         {"report. ", "Download filename is reserved on Windows"},
                                         {"report.", "Download filename is reserved on Windows"},
                                         {"a:b.json", "Download filename contains unsafe characters"},
                                         {"a\tb.json", "Download filename contains unsafe characters"},
                                         {"a\xc2\x85" "b.json", "Download filename contains unsafe characters"}}) {
    auto r = choose(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto relative = choose_download_path(claimed, "Downloads", "x.json");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Downloads directory must be absolute");
  EXPECT_TRUE(choose("COM0.txt"));
  EXPECT_TRUE(choose("console.txt"));
}

TEST_F(DownloadNames, NumberedAroundFilesAndEarlierNames) {
  testing::write_file(root / "Downloads" / "report.json", "{}");
  EXPECT_EQ(choose("report.json")->filename(), "report (1).json");
  EXPECT_EQ(choose("report.json")->filename(), "report (2).json");  // (1) claimed, not yet written
  EXPECT_EQ(choose("a.tar.gz")->filename(), "a.tar.gz");
  EXPECT_EQ(choose("A.TAR.GZ")->filename(), "A.TAR (1).GZ");  // letter case does not make it new
  EXPECT_EQ(choose("straße")->filename(), "straße");
  EXPECT_EQ(choose("STRASSE")->filename(), "STRASSE (1)");  // full upper case
  EXPECT_EQ(choose(".env")->filename(), ".env");
  EXPECT_EQ(choose(".env")->filename(), ".env (1)");

  // A long stem is cut on a character boundary to leave room for the suffix.
  std::string stem = "a";
  while (stem.size() < 300) stem += "\xc3\xa9";  // é, two bytes
  // 305 bytes are too many for the file system: the first name is the numbered one.
  auto cut = choose(stem + ".json");
  ASSERT_TRUE(cut);
  const std::string name = cut->filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(" (1).json"));
  EXPECT_EQ(name.size(), 254u);  // 246 bytes would split a character: 245 are kept

  auto long_ext = choose("x." + std::string(251, 'e'));
  ASSERT_TRUE(long_ext);
  auto again = choose("x." + std::string(251, 'e'));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Download extension is too long");
}

}  // namespace
}  // namespace hl::desk::downloads
