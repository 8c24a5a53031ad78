/*
 * Runs unpacking, installing and start-up cleanup on real folders and checks what is left on disk.
 * Packages are built in memory, written to pkg.zip and given to unpack_package or install_package,
 * with folder_ as the program folder being replaced. The tests follow one chain: a bad package is
 * refused before anything is written, a good one takes the folder's place while the old folder is
 * kept, and remove_previous_install clears the kept one later. Cleanup relies on a mark file with
 * a fixed text, so several tests plant folders with and without it.
 */
#include "hl/updater/install.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "hl/models/os_error.h"
#include "hl/models/text.h"
#include "program_folder_fixture.h"

namespace hl::updater {
namespace {

using namespace testing;

// Whether the system swaps two folder names in one step (Linux: renameat2's exchange). Without
// it the previous install is moved aside to its ".old" name first, which someone else's
// folder of that name blocks.
#ifdef _WIN32
constexpr bool kSwapsInOneStep = false;
#else
// Decides what install_package should report as `exchanged` and which outcome is expected when a
// foreign folder holds the ".old" name.
constexpr bool kSwapsInOneStep = true;
#endif

class InstallTest : public ProgramFolderTest {
 protected:
  // Each call writes the same pkg.zip, so a path from an earlier call refers to the newest
  // package.
  fs::path put_zip(const std::string& bytes) {
    const fs::path p = root_ / "pkg.zip";
    write_file(p, bytes);
    return p;
  }
};

TEST_F(InstallTest, RefusesUnsafeOrIncompletePackagesBeforeWritingAnything) {
  // A valid program entry shared by the cases, so that a case using it is refused for its other
  // entry and not for a missing program.
  const ZipEntry program{"hl-desk", "x", kZipFile | 0755};
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    // Part of the expected message; it is searched for within the full error text.
    const char* error;
  };
  // Where `program` is used it comes first. Unpacking entry by entry would write hl-desk before
  // reaching the bad one, so the empty folder checked below shows that the whole list is examined
  // beforehand.
  const Case cases[] = {
      {"parent segment", {program, {"../x", "evil"}}, "entry \"../x\" leads outside the program folder"},
      {"inner parent", {program, {"share/../../x", "evil"}}, "entry \"share/../../x\" leads outside the program folder"},
      {"absolute", {program, {"/tmp/x", "evil"}}, "entry \"/tmp/x\" has an absolute path"},
      {"link", {program, {"lib", "/etc", kZipLink | 0777}}, "entry \"lib\" is a link"},
      {"device", {program, {"dev", "", kZipCharDevice | 0644}}, "entry \"dev\" is a device, pipe or socket"},
      {"fifo", {program, {"pipe", "", kZipFifo | 0644}}, "entry \"pipe\" is a device, pipe or socket"},
      {"setuid", {{"hl-desk", "x", kZipFile | 04755}}, "entry \"hl-desk\" has the setuid or setgid bit"},
      {"setgid", {program, {"tool", "x", kZipFile | 02755}}, "entry \"tool\" has the setuid or setgid bit"},
      {"backslash", {program, {"a\\..\\b", "x"}}, "contains a backslash"},
      {"no program", {{"share/hl-desk", "x", kZipFile | 0755}}, "no hl-desk at the top of the package"},
      {"program is a folder", {{"hl-desk/", "", kZipFolder | 0755}, {"hl-desk/x", "x"}}, "no hl-desk at the top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = root_ / "dest";
    // Starts each case with an empty folder, so files left by one failing case cannot make the
    // next one fail.
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto r = unpack_package(put_zip(make_zip(c.entries)), dest, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(dest));
  }
  // Limits on entries and unpacked bytes.
  const fs::path dest = root_ / "dest";
  fs::remove_all(dest);
  fs::create_directories(dest);
  // Three entries of 1, 1000 and 1 bytes, 1002 in total: one over the entry limit of 2 and two
  // bytes over the limit of 1000. Each call lowers one limit and leaves the other at its default.
  const fs::path zip = put_zip(make_zip({program, {"a", std::string(1000, 'a')}, {"b", "b"}}));
  EXPECT_EQ(unpack_package(zip, dest, {.max_entries = 2}).error(), "Update package rejected: 3 entries, more than 2");
  EXPECT_EQ(unpack_package(zip, dest, {.max_total_bytes = 1000}).error(),
            "Update package rejected: it unpacks to more than 1000 bytes");
  // Comes last because it overwrites the pkg.zip that `zip` names.
  EXPECT_TRUE(unpack_package(put_zip("not a zip"), dest, {}).error().starts_with("Update package rejected: not a readable zip"));
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(InstallTest, SwapsTheFolderKeepsTheOldOneAndCleansUpAtTheNextStart) {
  auto out = install_package(put_zip(program_zip("v2")), folder_, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->program, folder_ / "hl-desk");
  // Tells whether the two folders changed places in a single step or by moving the old one aside
  // first.
  EXPECT_EQ(out->exchanged, kSwapsInOneStep);
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "v2");
#ifndef _WIN32  // Unix modes
  EXPECT_EQ(fs::status(folder_ / "hl-desk").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The new folder takes the old one's place, so its own mode matters too: it must be open to
  // other users, not private like a temporary folder.
  EXPECT_EQ(fs::status(folder_).permissions(), fs::perms(0755));
#endif
  EXPECT_EQ(read_file(previous_install_folder(folder_) / "share" / "marker.txt"), "old");
  // Comparing the full list also shows that no staging folder or download stays behind after a
  // successful install.
  EXPECT_EQ(siblings(), (std::vector<std::string>{"Hourloom", "Hourloom.old"}));

  // A second install replaces the kept copy.
  ASSERT_TRUE(install_package(put_zip(program_zip("v3")), folder_, {}));
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "v3");
  // Only one earlier version is kept: v2 moves to the ".old" name and the original install is
  // gone.
  EXPECT_EQ(read_file(previous_install_folder(folder_) / "share" / "marker.txt"), "v2");

  // The running program's folder must not carry the mark, since the mark is what allows a folder
  // to be removed.
  EXPECT_FALSE(fs::exists(folder_ / kMarkFile));

  // Left-overs of an interrupted run go at the next start; names of other shapes stay.
  write_file(folder_.parent_path() / "Hourloom.update-abcdef" / std::string(kMarkFile), std::string(kMarkText));
  // A download is a plain file and carries no mark; its name alone makes it a left-over.
  write_file(folder_.parent_path() / ".Hourloom.download-abcdef.zip", "x");
  write_file(folder_.parent_path() / "Hourloom.update-notes.txt", "mine");
  // Takes three things at once: the ".old" folder marked by the install, the marked staging folder
  // and the download.
  remove_previous_install(folder_);
  EXPECT_EQ(siblings(), (std::vector<std::string>{"Hourloom", "Hourloom.update-notes.txt"}));
}

// Folders that merely have the updater's names: someone's "mytools.old" beside "mytools".
TEST_F(InstallTest, FoldersTheUpdaterDidNotMarkAreNeverRemoved) {
  const fs::path parent = folder_.parent_path();
  write_file(parent / "Hourloom.old" / "mine.txt", "mine");
  // Has the same name as a real staging folder but no mark file.
  write_file(parent / "Hourloom.update-abcdef" / "mine.txt", "mine");
  // Has the mark file but with other contents, so checking that the file exists is not enough.
  write_file(parent / "Hourloom.update-fakeit" / std::string(kMarkFile), "not the mark");
  fs::create_directories(parent / "elsewhere");
  // A genuine mark in a folder with an unrelated name. The link below leads to it, so cleanup that
  // followed links would take this folder for its own.
  write_file(parent / "elsewhere" / std::string(kMarkFile), std::string(kMarkText));
  if (test_support::kCanMakeLinks)
    fs::create_directory_symlink(parent / "elsewhere", parent / "Hourloom.update-linked");
  // Taken after the folders and the link are in place; later checks compare against this list.
  const auto before = siblings();
  remove_previous_install(folder_);
  EXPECT_EQ(siblings(), before);
  EXPECT_EQ(read_file(parent / "Hourloom.old" / "mine.txt"), "mine");

  auto out = install_package(put_zip(program_zip("v2")), folder_, {});
  if (!kSwapsInOneStep) {
    // The folder cannot go aside to a name someone else holds: nothing changes.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Cannot install the update: " + (parent / "Hourloom.old").string() +
                               " is in the way and was not made by the updater");
    EXPECT_EQ(read_file(folder_ / "hl-desk"), "old program");
    EXPECT_EQ(siblings(), before);
    EXPECT_EQ(read_file(parent / "Hourloom.old" / "mine.txt"), "mine");
    return;
  }
  // An install swaps all the same; the previous install waits under its staging name, marked,
  // and goes at the next start while the other folders stay.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "v2");
  EXPECT_EQ(read_file(parent / "Hourloom.old" / "mine.txt"), "mine");
  // The extra entry is the replaced install, which could not take the occupied ".old" name.
  EXPECT_EQ(siblings().size(), before.size() + 1);
  remove_previous_install(folder_);
  EXPECT_EQ(siblings(), before);
  EXPECT_EQ(read_file(parent / "Hourloom.old" / "mine.txt"), "mine");
  EXPECT_EQ(read_file(parent / "Hourloom.update-abcdef" / "mine.txt"), "mine");
  EXPECT_TRUE(fs::exists(parent / "elsewhere" / std::string(kMarkFile)));
}

TEST_F(InstallTest, AFailedUnpackLeavesTheFolderByteForByte) {
  // The first entry is valid, so the package fails only because of the second.
  auto r = install_package(put_zip(make_zip({{"hl-desk", "x", kZipFile | 0755}, {"../x", "evil"}})), folder_, {});
  ASSERT_FALSE(r);
  expect_untouched();
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

#ifdef _WIN32
// The kept previous install cannot go while a program holds one of its files without sharing:
// the install stops and says why in the system's own words, as UTF-8.
TEST_F(InstallTest, APreviousInstallThatCannotBeRemovedIsAnErrorInTheSystemsWords) {
  const fs::path old = previous_install_folder(folder_);
  // The mark makes this folder the updater's own. Without it the install would stop earlier, with
  // the message about a folder that is in the way.
  write_file(old / std::string(kMarkFile), std::string(kMarkText));
  write_file(old / "hl-desk", "older program");
  // Share mode 0 refuses other opens of the file, including one for deletion, until the handle is
  // closed.
  HANDLE holder = ::CreateFileW((old / "hl-desk").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The result is stored and the handle closed before any check on it, so a failed assertion
  // cannot leave the file held.
  auto r = install_package(put_zip(program_zip("v2")), folder_, {});
  ::CloseHandle(holder);
  ASSERT_FALSE(r);
  // Builds the expected text from the same system error code, so the test passes in any display
  // language.
  const std::error_code held(ERROR_SHARING_VIOLATION, std::system_category());
  EXPECT_EQ(r.error(), "Cannot install the update: cannot remove " + old.string() + ": " + models::os_error_text(held));
  EXPECT_TRUE(models::valid_utf8(r.error()));
  EXPECT_EQ(read_file(folder_ / "hl-desk"), "old program");
}
#endif

#ifndef _WIN32  // Unix modes and users
// A folder installed by the system: run as an unprivileged user when the tests run as root.
TEST_F(InstallTest, AFolderThatIsNotWritableIsAnErrorNamingIt) {
  const fs::path zip = put_zip(program_zip());
  // The child may run as another user, who has to pass through root_ and read the zip. Otherwise
  // it would fail for that reason and not for the program folder.
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(zip, fs::perms(0644));
  // The child's result comes back as text through this pipe, because a test failure recorded in
  // the child would be lost with it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Root ignores permission bits, so as root the child changes to an unprivileged user.
    // Otherwise removing write permission is enough.
    if (::geteuid() == 0) {
      // The group goes first: after setuid() the process no longer has the right to change it. The
      // child leaves through _exit() so that it does not run the test's cleanup on folders the
      // parent still uses.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    } else {
      fs::permissions(folder_.parent_path(), fs::perms(0555));
      fs::permissions(folder_, fs::perms(0555));
    }
    auto r = install_package(zip, folder_, {});
    // A successful install sends "installed", which then fails the comparison in the parent.
    const std::string text = r ? "installed" : r.error();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes only once both processes have closed their writing ends;
  // the parent closed its own above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Makes the folders writable again before the checks, so they can be removed afterwards whatever
  // the outcome.
  fs::permissions(folder_.parent_path(), fs::perms(0755));
  fs::permissions(folder_, fs::perms(0755));
  EXPECT_EQ(text, "Cannot install the update: the program folder " + folder_.string() + " is not writable");
  EXPECT_EQ(read_file(folder_ / "hl-desk"), "old program");
}
#endif

}  // namespace
}  // namespace hl::updater
