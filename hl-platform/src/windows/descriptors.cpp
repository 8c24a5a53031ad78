// Windows: ReadFile/WriteFile on the handles that the int slots carry, CreateFileW with every
// share mode (so other programs may read, rename and replace what is open here), and a
// read-only file mapping.
#include "hl/platform/descriptors.h"

#include "win.h"

namespace hl::platform {

// Reads, writes, rewinds and closes files through Windows handles carried in int slots, and maps
// files into memory for reading. Opening turns a handle into a slot with handle_slot, and later
// calls turn the slot back into a handle. Failures come back as system error codes, while the end
// of input is a successful read of zero bytes.
hl::Result<size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB; a larger buffer may be only
  // partly filled and the caller must read again.
  const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD n = 0;
  if (::ReadFile(win::descriptor_handle(fd), buffer.data(), want, &n, nullptr)) return static_cast<size_t>(n);
  const DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};  // the write end is gone
  return hl::err(win::error(e));
}

hl::Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  if (auto e = win::write_handle(win::descriptor_handle(fd), bytes)) return hl::err(e);
  return {};
}

hl::Result<void, std::error_code> rewind(int fd) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(win::slot_handle(fd), zero, nullptr, FILE_BEGIN)) return hl::err(win::last_error());
  return {};
}

// The slot must not be used after this succeeds, since Windows may give the same handle value to
// something else.
std::error_code close_descriptor(int fd) {
  if (!::CloseHandle(win::slot_handle(fd))) return win::last_error();
  return {};
}

hl::Result<OpenFile, std::error_code> OpenFile::open_for_reading(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(win::system_path(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return hl::err(win::last_error());
  return OpenFile(win::handle_slot(h));
}

// The permissions argument is ignored here; set_mode is what changes the read-only attribute.
hl::Result<OpenFile, std::error_code> OpenFile::create_new(const std::filesystem::path& path, std::filesystem::perms) {
  // CREATE_NEW fails on any existing name, a link included, so nothing is written through one.
  HANDLE h = ::CreateFileW(win::system_path(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return hl::err(win::last_error());
  return OpenFile(win::handle_slot(h));
}


hl::Result<uint64_t, std::error_code> OpenFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win::slot_handle(fd_), &size)) return hl::err(win::last_error());
  return static_cast<uint64_t>(size.QuadPart);
}

// Windows keeps no permission bits: the one that exists is the read-only attribute, set when
// no write bit is.
hl::Result<void, std::error_code> OpenFile::set_mode(std::filesystem::perms mode) {
  using std::filesystem::perms;
  FILE_BASIC_INFO info{};
  HANDLE h = win::slot_handle(fd_);
  // The structure also holds the file times and other attributes, so it is read first and written
  // back with only the read-only bit changed.
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return hl::err(win::last_error());
  // Any single write bit keeps the file writable: 0444 sets the attribute, 0644 and 0020 clear it.
  const bool read_only = (mode & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none;
  if (read_only) info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  else info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // Zero would tell Windows to leave the attributes alone, so clearing the last one needs the
  // explicit normal value.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) return hl::err(win::last_error());
  return {};
}


hl::Result<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path, size_t size) {
  win::Handle file(::CreateFileW(win::system_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return hl::err(win::last_error());
  // Windows cannot map an empty file, so size 0 gives a null view; the file was still opened
  // first, so a missing one is reported.
  if (size == 0) return MappedFile(nullptr, 0);
  // Zero for both size halves makes the mapping as long as the file is now; asking for a longer
  // view below then fails.
  win::Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping.get() == nullptr) return hl::err(win::last_error());
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, size);
  if (view == nullptr) return hl::err(win::last_error());
  // Both handles close on return, but the view keeps the mapping alive until it is unmapped.
  return MappedFile(view, size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
}

}  // namespace hl::platform
