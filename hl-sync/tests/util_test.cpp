// The sync folder: discovery of peer files in both layouts, the choice of one file per
// device, the classification of every entry and the hints of a pull.
#include <gtest/gtest.h>

#include "hl/sync/util.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

// `root_` is built from `scratch_`, so it must stay declared after it. The folder itself appears
// only once a test writes into it.
class FolderTest : public ::testing::Test {
 protected:
  // The files hold only the letter x, so these tests can rely on nothing but a file's name, place
  // and size.
  void put(const std::string& rel, size_t bytes) { write_file(root_ / rel, std::string(bytes, 'x')); }
  // Keeps the order of the selection, so comparisons check that too, and uses forward slashes so
  // the expected texts hold on each platform.
  std::vector<std::string> rel(const std::vector<RemoteDb>& v) const {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(fs::relative(r.path, root_).generic_string());
    return out;
  }
  test_support::ScratchDir scratch_{"hl-sync-folder"};
  fs::path root_ = scratch_.path() / "HourloomSync";
  Log log_;
};

TEST_F(FolderTest, OwnFilesAreThoseOfTheFolderNamedExactlyByTheId) {
  put("dev1/sync.db", 4);
  put("dev10/sync.db", 4);
  put("xdev1/sync.db", 4);
  put("hostA/dev1/sync.db", 4);
  put("hostA/dev1x/sync.db", 4);
  auto sel = discover_peers(root_, "dev1", std::nullopt);
  ASSERT_TRUE(sel);
  // Both folders named exactly "dev1" are left out, directly under the root and under a host.
  // Names that merely contain the id stay. The expected order puts device folders at the root
  // before those under a host.
  EXPECT_EQ(rel(sel->selected),
            (std::vector<std::string>{"dev10/sync.db", "xdev1/sync.db", "hostA/dev1x/sync.db"}));
  // A sync folder whose own path holds the id hides nothing either.
  fs::path odd = scratch_.path() / "dev1-share";
  write_file(odd / "peer" / "sync.db", "x");
  auto two = find_remotes(odd, "dev1", std::nullopt);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->selected.size(), 1u);
  // With no host folder between, the host name comes from the folder above the device folder, here
  // the sync folder itself.
  EXPECT_EQ(two->selected[0].hostname, "dev1-share");
  // A device folder whose name is no Unicode is nobody's: neither own nor pulled.
  write_file(root_ / "dev1\xff" / "sync.db", "x");
  auto entries = classify_sync_dir(root_, std::string("dev1"));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    if (e.path.parent_path().filename() == "dev1\xff") EXPECT_EQ(e.kind, EntryKind::Peer);
}

TEST_F(FolderTest, OneFilePerDevice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
    std::string picked;
  };
  const Case cases[] = {
      {"larger wins", {{"hostA/d/sync.db", 10}, {"hostB/d/sync.db", 20}}, "hostB/d/sync.db"},
      {"equal sizes: smaller path", {{"hostB/d/sync.db", 7}, {"hostA/d/sync.db", 7}}, "hostA/d/sync.db"},
      {"test.db never beside sync.db", {{"hostA/d/test.db", 900}, {"hostA/d/sync.db", 4}}, "hostA/d/sync.db"},
      {"a lone test.db", {{"hostA/d/test.db", 9}}, "hostA/d/test.db"},
      {"both layouts form one group", {{"d/a.db", 30}, {"hostB/d/sync.db", 20}}, "d/a.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse device "d", so files left from one case would join the group of the next.
    fs::remove_all(root_);
    log_.reset();
    for (const auto& [f, n] : c.files) put(f, n);
    auto sel = discover_peers(root_, "me", std::nullopt);
    ASSERT_TRUE(sel);
    ASSERT_EQ(rel(sel->selected), std::vector<std::string>{c.picked});
    // All files of a case belong to one device, so each one but the picked file must be listed as
    // skipped. A lone test.db leaves that list empty.
    ASSERT_EQ(sel->skipped.size(), c.files.size() - 1);
    if (!sel->skipped.empty()) {
      // make_preferred turns the slashes into the platform's own, as the message shows the path in
      // native form.
      EXPECT_EQ(sel->skipped[0].second, fmt::format("duplicate device_id d; kept larger {}", (root_ / fs::path(c.picked).make_preferred()).string()));
      EXPECT_TRUE(log_.has(fmt::format("device_id d appears under {} folders; using largest", c.files.size())));
    }
  }
  // Not database files, hidden folders, and a missing folder.
  fs::remove_all(root_);
  // None of these five counts: the ending must be exactly ".db" in lower case, folders starting
  // with a dot are passed over at both levels, and a file named just ".db" has no extension.
  put("h/d/sync.db-wal", 3);
  put("h/d/notes.DB", 3);
  put(".trash/d/sync.db", 3);
  put("h/.old/sync.db", 3);
  put("h/d/.db", 3);
  EXPECT_TRUE(list_remote_dbs(root_)->empty());
  // Listing a missing folder gives an empty list, while find_remotes treats it as an error.
  EXPECT_TRUE(list_remote_dbs(root_ / "missing")->empty());
  EXPECT_FALSE(find_remotes(root_ / "missing", "me", std::nullopt));
}

TEST_F(FolderTest, ClassificationAndHints) {
  put("notes.txt", 3);
  put("old.db", 2048);
  put("empty-dir/.keep-not-db", 0);
  fs::create_directories(root_ / "hostonly" / "devempty");
  put("hostA/me/sync.db", 10);
  put("hostA/devX/sync.db", 10);
  put("hostA/devX/extra.db", 20);
  auto entries = classify_sync_dir(root_, std::string("me"));
  ASSERT_TRUE(entries);
  // Points into `entries`, which must therefore stay unchanged while the map is used.
  std::map<std::string, const SyncDirEntry*> by;
  for (const auto& e : *entries) by[fs::relative(e.path, root_).generic_string()] = &e;
  ASSERT_TRUE(by.count("notes.txt"));
  EXPECT_EQ(by["notes.txt"]->reason, "not a database");
  // 2048 bytes print as 2.0 KB, and the doubled braces are fmt's escape for literal ones in the
  // expected text.
  EXPECT_EQ(format_sync_dir_entry(*by["old.db"]),
            fmt::format("  [unrecognised -] {}  2.0 KB\n    not pulled: database at sync root; expected "
                        "{{device_id}}/*.db or {{hostname}}/{{device_id}}/*.db",
                        (root_ / "old.db").string()));
  EXPECT_EQ(by["hostA/me/sync.db"]->kind, EntryKind::OwnStaging);
  EXPECT_EQ(by["hostA/me/sync.db"]->reason, "own device_id, excluded from pull");
  // extra.db with 20 bytes beats sync.db with 10. The name sync.db wins over a test.db, not over
  // other names. The file that is kept carries no reason.
  EXPECT_EQ(by["hostA/devX/sync.db"]->reason, "duplicate device_id devX; pull keeps the largest db only (#683)");
  EXPECT_FALSE(by["hostA/devX/extra.db"]->reason);
  EXPECT_EQ(by["hostonly/devempty"]->reason, "hostname/device_id folder with no .db");
  // The first 24 characters are the kind and layout label; the path and size after them are left
  // out of the comparison.
  EXPECT_EQ(format_sync_dir_entry(*by["hostA/devX/extra.db"]).substr(0, 24), "  [peer         3-level]");

  // Two peer files exist for devX and one is passed as selected, which leaves the one counted in
  // the first hint.
  auto hints = pull_hints(root_, std::string("me"), {root_ / "hostA/devX/extra.db"});
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[0], "Found 1 peer db(s) that pull did not select:");
  EXPECT_NE(std::find(hints.begin(), hints.end(),
                      "device_id devX appears under 2 folders: hostA, hostA \u2014 pulling both can truncate history "
                      "(see #683)"),
            hints.end());

  fs::remove_all(root_);
  fs::create_directories(root_);
  EXPECT_EQ(pull_hints(root_, std::nullopt, {}),
            (std::vector<std::string>{fmt::format("Found 0 remote db files to pull from {}. Zero peers in a configured "
                                                  "sync dir is usually a layout or setup problem, not a no-op.",
                                                  root_.string()),
                                      "  (sync directory is empty aside from what this process creates)"}));
}

TEST(HumanSize, Table) {
  // The unit changes at exactly 1024. TB is the largest, so 2^50 stays 1024.0 TB, and the greatest
  // value, 2^64 - 1, rounds to 2^24 = 16777216.0 TB.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {uint64_t(1) << 50, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_size(n), want) << n;
}

TEST(PathSegment, PlainNamesOnly) {
  // "..x" passes because only the exact names "." and ".." are refused, not names that begin with
  // dots.
  for (const char* ok : {"laptop", "my host", "dev-1", "..x"}) EXPECT_TRUE(check_path_segment(ok, "host name")) << ok;
  // The NUL needs the explicit length 1; built from the bare literal the string would be empty and
  // repeat the first case.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("\0", 1)})
    EXPECT_FALSE(check_path_segment(bad, "host name")) << bad;
}

}  // namespace
}  // namespace hl::sync
