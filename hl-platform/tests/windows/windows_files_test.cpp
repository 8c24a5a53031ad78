// Windows: files under names past the old 260-character limit and outside ASCII, files that
// another holder keeps open while they are replaced or rotated, and links that are reparse
// points (junctions) seen as links.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "hl/platform/atomic_file.h"
#include "hl/platform/file_lock.h"
#include "hl/platform/files.h"
#include "hl/platform/log_rotation.h"
#include "hl/platform/path_text.h"
#include "hl/test_support/scratch.h"
#include "windows/win.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

// Creates every folder of `path` through the wide calls with the long-path prefix.
void make_folders(const fs::path& path) {
  fs::path at;
  for (const auto& part : path) {
    at /= part;
    if (at == at.root_path() || at == at.root_name()) continue;
    ::CreateDirectoryW(win::system_path(at).c_str(), nullptr);
  }
}

// A handle held the way another program would hold the file: `share` says what it lets others do.
win::Handle hold(const fs::path& path, DWORD share) {
  return win::Handle(::CreateFileW(win::system_path(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(WindowsFiles, LongAndNonAsciiPathsWorkForEveryFileCall) {
  test_support::ScratchDir scratch("hl-long");
  // UTF-8 inside, UTF-16 to the system: "Zeiterfassung-時間-ёж" repeated past 260 characters.
  const std::string segment = "Zeiterfassung-\xE6\x99\x82\xE9\x96\x93-\xD1\x91\xD0\xB6";
  fs::path deep = scratch.path();
  while (deep.native().size() < 300) deep /= fs::path(win::wide(segment));
  make_folders(deep);
  const fs::path file = deep / fs::path(win::wide("\xC3\xA9t\xC3\xA9.txt"));
  ASSERT_GT(file.native().size(), 260u);

  ASSERT_TRUE(write_file(file, "one", {FileWrite::Creation::Exclusive}));
  EXPECT_FALSE(write_file(file, "two", {FileWrite::Creation::Exclusive}));  // exclusive means new
  ASSERT_TRUE(write_file_atomic(file, "two"));
  auto read = read_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "two");

  auto append = AppendFile::open(file);
  ASSERT_TRUE(append);
  size_t written = 0;
  ASSERT_TRUE(append->write("+three", written));
  append->close();
  EXPECT_EQ(*read_file(file), "two+three");

  auto lock = LockFile::open(deep / "lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->try_lock(), true);

  const std::optional<std::string> text = path_utf8(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(segment), std::string::npos);
  ASSERT_TRUE(remove_file(file));
  EXPECT_FALSE(read_file(file));
}

TEST(WindowsFiles, ReplaceAndRotationWorkWhileOthersReadTheFile) {
  test_support::ScratchDir scratch("hl-shared");
  const fs::path log = scratch.file("hl-desk.log");
  auto append = AppendFile::open(log);
  ASSERT_TRUE(append);
  size_t written = 0;
  ASSERT_TRUE(append->write(std::string(64, 'x'), written));

  // A reader that shares everything (as log viewers do) neither blocks the rotation nor loses
  // the writer: the open file moves with its new name.
  win::Handle viewer = hold(log, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(viewer.valid());
  auto rotated = rotate_log_if_large(log, 10, 5);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(rotated->rotated);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(append->write("tail", written));

  // Replacing a file that a sharing reader has open: newer systems replace it, others (wine
  // among them) refuse; either way the file is whole, old or new, and nothing is left beside.
  const fs::path config = scratch.file("config.toml");
  ASSERT_TRUE(write_file(config, "a = 1\n"));
  win::Handle reader = hold(config, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader.valid());
  const bool replaced = static_cast<bool>(write_file_atomic(config, "a = 2\n"));
  reader.reset();
  EXPECT_EQ(*read_file(config), replaced ? "a = 2\n" : "a = 1\n");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch.path())) entries += e.path().filename() != "config.toml";
  EXPECT_EQ(entries, 1u);  // the rotated log
}

TEST(WindowsFiles, AHolderThatRefusesSharingGivesAnErrorNotADamagedFile) {
  test_support::ScratchDir scratch("hl-refused");
  const fs::path config = scratch.file("config.toml");
  ASSERT_TRUE(write_file(config, "a = 1\n"));
  win::Handle holder = hold(config, FILE_SHARE_READ);  // no delete sharing: no rename over it
  ASSERT_TRUE(holder.valid());
  auto replaced = write_file_atomic(config, "a = 2\n");
  EXPECT_FALSE(replaced);
  holder.reset();
  EXPECT_EQ(*read_file(config), "a = 1\n");
  // Nothing of the failed attempt is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch.path())) entries += e.path() != config;
  EXPECT_EQ(entries, 0u);

  const fs::path log = scratch.file("hl-sync.log");
  ASSERT_TRUE(write_file(log, std::string(64, 'x')));
  win::Handle locked = hold(log, FILE_SHARE_READ);
  auto rotated = rotate_log_if_large(log, 10, 5);
  EXPECT_FALSE(rotated);  // reported, and the log stays where it was
  EXPECT_TRUE(fs::exists(log));
}

TEST(WindowsFiles, TheLockFileCannotBeDeletedUnderItsHolder) {
  test_support::ScratchDir scratch("hl-lock");
  const fs::path path = scratch.file("client.lock");
  auto first = LockFile::open(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->try_lock(), true);
  // Deleting and recreating the file would give a second holder a lock of its own.
  EXPECT_FALSE(::DeleteFileW(win::system_path(path).c_str()));
  auto second = LockFile::open(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->try_lock(), false);
  first->close();
  EXPECT_EQ(second->try_lock(), true);
}

TEST(WindowsFiles, JunctionsAreLinks) {
  test_support::ScratchDir scratch("hl-junction");
  const fs::path target = scratch.file("target");
  const fs::path junction = scratch.file("junction");
  make_folders(target);
  ASSERT_TRUE(write_file(target / "inside.txt", "x"));
  ASSERT_TRUE(::CreateDirectoryW(win::system_path(junction).c_str(), nullptr));

  // A mount-point reparse point (what mklink /J makes) naming the target folder.
  const std::wstring substitute = L"\\??\\" + win::system_path(target);
  std::string buffer(sizeof(REPARSE_GUID_DATA_BUFFER) + 2 * (substitute.size() + 2) * sizeof(wchar_t) + 64, '\0');
  struct MountPoint {
    DWORD tag;
    WORD length, reserved, substitute_offset, substitute_length, print_offset, print_length;
    wchar_t path[1];
  };
  auto* mp = reinterpret_cast<MountPoint*>(buffer.data());
  mp->tag = IO_REPARSE_TAG_MOUNT_POINT;
  mp->substitute_offset = 0;
  mp->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  mp->print_offset = static_cast<WORD>(mp->substitute_length + sizeof(wchar_t));
  mp->print_length = 0;
  substitute.copy(mp->path, substitute.size());
  mp->length = static_cast<WORD>(4 * sizeof(WORD) + mp->substitute_length + 2 * sizeof(wchar_t));
  {
    win::Handle dir(::CreateFileW(win::system_path(junction).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(dir.valid());
    DWORD n = 0;
    if (!::DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, mp, mp->length + 8, nullptr, 0, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) GTEST_SKIP() << "no junctions on this file system";
      FAIL() << e;
    }
  }
  ASSERT_TRUE(read_file(junction / "inside.txt"));  // the system follows it
  // What the sync folder's walk asks before it enters a folder.
  EXPECT_TRUE(is_link(junction));
  EXPECT_FALSE(is_link(target));
  EXPECT_FALSE(is_link(target / "inside.txt"));
  // A lock or a read that must not follow a link refuses the junction itself.
  LockFile::Options no_follow;
  no_follow.follow_links = false;
  auto lock = LockFile::open(junction, no_follow);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), std::errc::too_many_symbolic_link_levels);

  const DWORD attributes = ::GetFileAttributesW(win::system_path(junction).c_str());
  win::Handle link(win::open_no_follow(win::system_path(junction), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0));
  ASSERT_TRUE(link.valid());
  EXPECT_TRUE(win::handle_is_link(link.get()));
  EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  link.reset();

  // Removing the junction removes the link, never what it names.
  ASSERT_TRUE(remove_file(junction));
  EXPECT_TRUE(fs::exists(target / "inside.txt"));
}

}  // namespace
}  // namespace hl::platform
