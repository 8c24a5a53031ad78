// Windows: ReadDirectoryChangesW on the folder's handle, names in UTF-8.
#include "hl/platform/folder_watch.h"

#include <cstdint>

#include "win.h"

namespace hl::platform {

// Watches one folder, not its subfolders, and hands out changes as batches of UTF-8 file names.
// open keeps the folder's handle in a slot, next blocks on that handle until there is a name to
// report, and the destructor closes it.
tl::expected<FolderWatch, std::error_code> FolderWatch::open(const std::filesystem::path& folder) {
  HANDLE h = ::CreateFileW(win::system_path(folder).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(win::last_error());
  return FolderWatch(win::handle_slot(h));
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::CloseHandle(win::slot_handle(fd_));
}

tl::expected<std::vector<std::string>, std::error_code> FolderWatch::next() {
  alignas(DWORD) uint8_t buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadDirectoryChangesW(win::slot_handle(fd_), buf, sizeof buf, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                 &n, nullptr, nullptr))
      return tl::unexpected(win::last_error());
    if (n == 0) continue;  // more changes than the buffer held: the caller looks again anyway
    std::vector<std::string> names;
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
      // A rename yields an old-name and a new-name entry; only the new one is kept, so a file
      // moved into place is reported and a removed one is not.
      if (e->Action != FILE_ACTION_REMOVED && e->Action != FILE_ACTION_RENAMED_OLD_NAME)
        names.push_back(win::utf8(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t))));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
    // A batch of removals alone leaves no names, so the wait starts again and success never
    // carries an empty list.
    if (!names.empty()) return names;
  }
}

}  // namespace hl::platform
