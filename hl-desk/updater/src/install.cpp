// The safe unpack (libzip) and the folder swap.
#include "hl/updater/install.h"

#include <fmt/format.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "hl/models/os_error.h"
#include "hl/platform/descriptors.h"
#include "hl/platform/install.h"

namespace hl::updater {

namespace {

// Unpacks a package zip into a marked staging folder beside the program folder and swaps the two.
// unpack_package lets list_entries vet the whole archive before write_entry creates anything.
// install_package then syncs the tree, clears an earlier F.old of the updater's and exchanges the
// folders atomically, or falls back to two renames with a roll back. The mark file ties the steps
// together: it goes into a folder before that folder may become disposable and comes off the one
// that goes live. remove_previous_install later deletes marked folders, and leftover downloads by
// the shape of their names.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The Unix file type and mode bits a package made on Unix stores in an entry's external
// attributes (the values of the classic stat fields, whatever system unpacks it).
constexpr uint32_t kUnixType = 0170000, kUnixLink = 0120000, kUnixFile = 0100000, kUnixFolder = 0040000;
// 04000 (setuid) and 02000 (setgid) together. The sticky bit is not refused but is lost when the
// mode is cut down to 0777.
constexpr uint32_t kUnixSetIds = 0006000;

// The plan for one entry, made by list_entries and carried out by write_entry. `size` is the
// unpacked size that the archive declares, 0 for a folder, and write_entry holds the real data to
// it.
struct Entry {
  zip_uint64_t index;
  std::string name;  // without a trailing '/'
  bool folder;
  uint32_t mode;  // permission bits to give it
  uint64_t size;
};

// The unexpected value converts to a Result of whatever value type, so check_name and list_entries
// can both return it directly.
tl::unexpected<std::string> reject(std::string_view name, std::string_view why) {
  return hl::err(fmt::format("Update package rejected: entry \"{}\" {}", name, why));
}

// The checks of one entry's name; `name` keeps its trailing '/' for folders.
Result<void, std::string> check_name(std::string_view name) {
  // This must come first: front() and back() below, and name.back() in list_entries, are undefined
  // on an empty name.
  if (name.empty()) return reject(name, "has an empty name");
  if (name.front() == '/') return reject(name, "has an absolute path");
  if (name.find('\\') != std::string_view::npos) return reject(name, "contains a backslash");
  std::string_view rest = name;
  // One trailing slash marks a folder and is dropped, so "lib/fonts/" is checked as "lib" and
  // "fonts". "lib//" still leaves an empty last segment and is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return reject(name, "has an empty path segment");
    // Whole segments are compared, so a name such as "..data" passes while "a/../b" does not.
    if (seg == "..") return reject(name, "leads outside the program folder");
    if (seg == ".") return reject(name, "has a \".\" path segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<std::vector<Entry>, std::string> list_entries(zip_t* za, const UnpackLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return hl::err(std::string("Update package rejected: cannot read the archive"));
  // The count is tested before the loop, so an archive with too many entries costs neither time
  // nor memory for its list.
  if (static_cast<uint64_t>(count) > limits.max_entries)
    return hl::err(fmt::format("Update package rejected: {} entries, more than {}", count, limits.max_entries));
  std::vector<Entry> entries;
  uint64_t total = 0;
  bool has_program = false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // The raw bytes are taken without a change of character set, so the name that is checked is
    // the name that write_entry joins to the folder.
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw) return hl::err(std::string("Update package rejected: an entry without a name"));
    const std::string name = raw;
    if (auto r = check_name(name); !r) return hl::err(r.error());
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return reject(name, "cannot be read");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return reject(name, "is encrypted");
    bool folder = name.back() == '/';
    // These modes stay for entries without Unix attributes or with a file type of zero.
    uint32_t mode = folder ? 0755 : 0644;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // The Unix mode sits in the upper 16 bits: 0x81ED0000 gives 0100755, a regular file with
      // permissions 0755.
      const uint32_t unix_mode = static_cast<uint32_t>(attr >> 16);
      const uint32_t type = unix_mode & kUnixType;
      if (type == kUnixLink) return reject(name, "is a link");
      if (type != 0 && type != kUnixFile && type != kUnixFolder) return reject(name, "is a device, pipe or socket");
      if (unix_mode & kUnixSetIds) return reject(name, "has the setuid or setgid bit");
      // An entry can be a folder by its type even when its name has no trailing slash.
      if (type == kUnixFolder) folder = true;
      if (type != 0) mode = unix_mode & 0777;
      if (folder) mode |= 0700;  // the unpack must be able to fill it
    }
    const uint64_t size = folder ? 0 : st.size;
    // Testing `size` by itself first keeps total + size from wrapping around for a huge declared
    // size. With the default limit of 1024 MiB, 900 MiB so far and an entry of 200 MiB are
    // refused.
    if (size > limits.max_total_bytes || total + size > limits.max_total_bytes)
      return hl::err(fmt::format("Update package rejected: it unpacks to more than {} bytes", limits.max_total_bytes));
    total += size;
    std::string bare = name;
    if (bare.back() == '/') bare.pop_back();
    // The bare name must match in full, so "bin/hl-desk" does not count, nor does a folder called
    // "hl-desk".
    if (bare == kProgramName && !folder) has_program = true;
    entries.push_back(Entry{i, std::move(bare), folder, mode, size});
  }
  if (!has_program)
    return hl::err(fmt::format("Update package rejected: no {} at the top of the package", kProgramName));
  return entries;
}

// Writes one vetted entry. `total` runs across all entries of the package. A failure can leave a
// partial file behind; install_package then removes the whole staging folder.
Result<void, std::string> write_entry(zip_t* za, const Entry& e, const fs::path& dest, uint64_t& total,
                                      const UnpackLimits& limits) {
  const fs::path target = dest / e.name;
  std::error_code ec;
  if (e.folder) {
    fs::create_directories(target, ec);
    if (ec) return hl::err(fmt::format("Failed to unpack the update: {}: {}", e.name, models::os_error_text(ec)));
    fs::permissions(target, static_cast<fs::perms>(e.mode), ec);
    return {};
  }
  // A zip need not list a file's parent folders, or may list them later, so they are made here on
  // demand.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return hl::err(fmt::format("Failed to unpack the update: {}: {}", e.name, models::os_error_text(ec)));
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (!zf) return hl::err(fmt::format("Failed to unpack the update: {}: {}", e.name, zip_strerror(za)));
  auto file = platform::OpenFile::create_new(target, fs::perms::owner_read | fs::perms::owner_write);
  if (!file) {
    zip_fclose(zf);
    return hl::err(fmt::format("Failed to unpack the update: {}: {}", e.name, models::os_error_text(file.error())));
  }
  std::vector<char> buf(256 * 1024);
  uint64_t written = 0;
  std::string failure;
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    // Broken compressed data lands here, and so does a checksum mismatch, which libzip reports as
    // a read error at the end of the entry.
    if (n < 0) {
      failure = fmt::format("Update package rejected: entry \"{}\" is damaged ({})", e.name, zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    // The sizes checked before were mere declarations. Counting comes before writing, so a piece
    // that crosses a limit never reaches the disk: an entry declared as 100 bytes that yields 101
    // fails here.
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (written > e.size || total > limits.max_total_bytes) {
      failure = fmt::format("Update package rejected: entry \"{}\" is larger than it declares", e.name);
      break;
    }
    if (auto w = file->write_all(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      failure = fmt::format("Failed to unpack the update: {}: {}", e.name, models::os_error_text(w.error()));
      break;
    }
  }
  zip_fclose(zf);
  if (failure.empty()) {
    // The package's mode is set after the contents are complete; until then the file has the
    // owner's read and write bits it was created with.
    if (auto m = file->set_mode(static_cast<fs::perms>(e.mode)); !m)
      failure = fmt::format("Failed to unpack the update: {}: {}", e.name, models::os_error_text(m.error()));
  }
  (void)file->close();
  if (!failure.empty()) return hl::err(failure);
  return {};
}

// Writes the updater's mark into `folder`.
Result<void, std::string> mark_folder(const fs::path& folder) {
  // The error carries the system's reason alone; install_package adds which folder it was.
  auto file = platform::OpenFile::create_new(folder / kMarkFile, fs::perms::owner_read | fs::perms::owner_write);
  if (!file) return hl::err(models::os_error_text(file.error()));
  auto w = file->write_all(kMarkText);
  (void)file->close();
  if (!w) return hl::err(models::os_error_text(w.error()));
  return {};
}

// Needed for the folder that goes live: a mark left in it would declare the running program to be
// the updater's to delete.
void unmark_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kMarkFile, ignored);
}

void remove_if_ours(const fs::path& folder) {
  std::error_code ignored;
  if (made_by_updater(folder)) fs::remove_all(folder, ignored);
}

fs::path normal_folder(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p;
}

}  // namespace

Result<void, std::string> unpack_package(const fs::path& zip, const fs::path& dest, const UnpackLimits& limits) {
  int code = 0;
  // CHECKCONS makes libzip run stricter consistency checks on the archive and refuse to open one
  // that fails them.
  ZipPtr za(zip_open(zip.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text is copied because zip_error_fini frees what the error object holds.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return hl::err("Update package rejected: not a readable zip archive (" + text + ")");
  }
  // The full list is vetted before the first write, so a bad last entry leaves `dest` untouched.
  auto entries = list_entries(za.get(), limits);
  if (!entries) return hl::err(entries.error());
  uint64_t total = 0;
  for (const Entry& e : *entries)
    if (auto r = write_entry(za.get(), e, dest, total, limits); !r) return r;
  std::error_code ignored;
  // `dest` itself is to become the program folder, so others need to read and enter it. A failure
  // here does not fail the unpack.
  fs::permissions(dest, static_cast<fs::perms>(0755), ignored);
  return {};
}

bool made_by_updater(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a marked folder is not a directory here and
  // is never removed as one.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return false;
  // The size is compared before reading, so a large file under the mark's name is not loaded. A
  // failed file_size gives the largest value, which does not match either.
  const fs::path mark = folder / kMarkFile;
  if (fs::symlink_status(mark, ec).type() != fs::file_type::regular || fs::file_size(mark, ec) != kMarkText.size())
    return false;
  std::ifstream in(mark, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in && text.str() == kMarkText;
}

fs::path previous_install_folder(const fs::path& program_folder) {
  const fs::path f = normal_folder(program_folder);
  return f.parent_path() / (f.filename().string() + ".old");
}

// For "/opt/hl-desk" this is "/opt/hl-desk.update-". Staying in the same parent keeps the later
// swap a matter of renaming, without copying between file systems.
std::string staging_prefix(const fs::path& program_folder) {
  const fs::path f = normal_folder(program_folder);
  return (f.parent_path() / (f.filename().string() + ".update-")).string();
}

std::string download_prefix(const fs::path& program_folder) {
  const fs::path f = normal_folder(program_folder);
  return (f.parent_path() / ("." + f.filename().string() + ".download-")).string();
}

Result<InstallOutcome, std::string> install_package(const fs::path& zip, const fs::path& program_folder,
                                                    const UnpackLimits& limits) {
  const fs::path folder = normal_folder(program_folder);
  const fs::path parent = folder.parent_path();
  // The parent must be writable for the staging folder and the renames, the program folder for the
  // mark.
  if (!platform::folder_writable(folder) || !platform::folder_writable(parent))
    return hl::err(fmt::format("Cannot install the update: the program folder {} is not writable", folder.string()));

  auto staging = platform::make_unique_folder(staging_prefix(folder));
  if (!staging)
    return hl::err(fmt::format("Cannot install the update: cannot create a folder beside {}: {}", folder.string(),
                               models::os_error_text(staging.error())));
  // With a code of its own: the failure it cleans up after is reported with the failure's code.
  const auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };
  // The mark goes in before the first entry: if the process dies while unpacking,
  // remove_previous_install can recognise the leftover.
  if (auto m = mark_folder(*staging); !m) {
    cleanup();
    return hl::err(fmt::format("Cannot install the update: cannot write into {}: {}", staging->string(), m.error()));
  }
  if (auto r = unpack_package(zip, *staging, limits); !r) {
    cleanup();
    return hl::err(r.error());
  }
  // The files must be on disk before the swap; otherwise a crash soon after could leave the
  // program folder pointing at incomplete contents.
  if (auto e = platform::sync_tree(*staging)) {
    cleanup();
    return hl::err("Failed to unpack the update: " + models::os_error_text(e));
  }

  // The earlier F.old goes only now, when the new tree is complete, so a package that fails to
  // unpack does not cost the user that copy.
  const fs::path old = previous_install_folder(folder);
  if (made_by_updater(old)) {
    std::error_code ec;
    fs::remove_all(old, ec);
    if (ec) {
      cleanup();
      return hl::err(
          fmt::format("Cannot install the update: cannot remove {}: {}", old.string(), models::os_error_text(ec)));
    }
  }

  InstallOutcome out{folder / kProgramName, false};
  const std::error_code xe = platform::exchange_paths(*staging, folder);
  if (!xe) {
    out.exchanged = true;
    // The new folder brought its mark along from staging, while the old install, now under the
    // staging name, still has none.
    unmark_folder(folder);
    // The staging name now holds the previous install; keep it as F.old for a rollback. When
    // someone else's F.old is in the way it stays where it is, marked, until the next start.
    if (mark_folder(*staging)) platform::rename_no_replace(*staging, old);
  } else if (xe == std::errc::not_supported || xe == std::errc::invalid_argument) {
    // Without an atomic exchange the program folder has to move to F.old first, so that name must
    // be free. The exchange branch can tolerate a stranger's folder there, this one cannot.
    std::error_code exists;
    if (fs::symlink_status(old, exists).type() != fs::file_type::not_found) {
      cleanup();
      return hl::err(fmt::format("Cannot install the update: {} is in the way and was not made by the updater",
                                 old.string()));
    }
    // Marked before the move, so the folder is already recognisable as the updater's the moment it
    // appears as F.old.
    if (auto m = mark_folder(folder); !m) {
      cleanup();
      return hl::err(fmt::format("Cannot install the update: cannot write into {}: {}", folder.string(), m.error()));
    }
    if (auto e = platform::rename_no_replace(folder, old)) {
      unmark_folder(folder);
      cleanup();
      return hl::err(fmt::format("Cannot install the update: cannot move {} aside: {}", folder.string(),
                                 models::os_error_text(e)));
    }
    // Between the two renames no program folder exists under its name. If this second one fails,
    // the old folder is moved back and loses its mark again.
    if (auto e = platform::rename_no_replace(*staging, folder)) {
      platform::rename_no_replace(old, folder);  // roll back
      unmark_folder(folder);
      cleanup();
      return hl::err(fmt::format("Cannot install the update: cannot move the new files into {}: {}", folder.string(),
                                 models::os_error_text(e)));
    }
    unmark_folder(folder);
  } else {
    cleanup();
    return hl::err(
        fmt::format("Cannot install the update: cannot swap {}: {}", folder.string(), models::os_error_text(xe)));
  }
  // Renames are changes to the parent folder, so it is synced too for the swap to outlast a crash.
  platform::sync_path(parent);
  return out;
}

// Meant for a good start because it deletes the copy kept for a rollback. Errors are swallowed:
// what cannot be removed stays until a later call.
void remove_previous_install(const fs::path& program_folder) {
  const fs::path folder = normal_folder(program_folder);
  remove_if_ours(previous_install_folder(folder));
  // Directory entries are compared by file name, so the prefixes are cut down to their last
  // component.
  const std::string staging = fs::path(staging_prefix(folder)).filename().string();
  const std::string download = fs::path(download_prefix(folder)).filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the exact shapes this code makes: a six-character unique part.
    if (name.starts_with(staging) && name.size() == staging.size() + 6) {
      // For "hl-desk" the prefix has 15 characters, so a name of exactly 21 gets here, and the
      // mark still decides. This also catches a previous install that could not be renamed to
      // F.old.
      remove_if_ours(it->path());
    } else if (name.starts_with(download) && name.size() == download.size() + 6 + 4 &&
               (name.ends_with(".zip") || name.ends_with(".exe"))) {
      // Downloads carry no mark, so the name and the file type decide: for "hl-desk", 18
      // characters of prefix, 6 unique and 4 of extension make 28. Links and folders of that name
      // are left alone.
      std::error_code rm;
      if (it->symlink_status(rm).type() == fs::file_type::regular) fs::remove(it->path(), rm);
    }
  }
}

}  // namespace hl::updater
