// Paths as UTF-8 text: a name that has no text is told apart, and shown with replacements.
#include "hl/platform/path_text.h"

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

TEST(PathText, NamesWithoutTextAreToldApartAndShownWithReplacements) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
    std::string shown;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/home/u/caf\xc3\xa9/hl-sync.db", "/home/u/caf\xc3\xa9/hl-sync.db", "/home/u/caf\xc3\xa9/hl-sync.db"},
      {"/data/caf\xe9.db", std::nullopt, "/data/caf\xef\xbf\xbd.db"},
      // One replacement for a truncated sequence, not one per byte.
      {"a\xe2\x82z", std::nullopt, "a\xef\xbf\xbdz"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path p(c.bytes);
    EXPECT_EQ(path_utf8(p), c.text) << c.bytes;
    EXPECT_EQ(path_text_lossy(p), c.shown) << c.bytes;
  }
}

}  // namespace
}  // namespace hl::platform
