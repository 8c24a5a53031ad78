// Known folders on Linux: XDG base directories, user-dirs.dirs for Downloads, gethostname.
#include "hl/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// XDG variables count only when set to an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails here as well, its first character being the NUL.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_folder() {
  if (auto h = absolute_env("HOME")) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  // The strings in pw point into buf, so the result must be copied into a path before buf goes
  // away.
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  if (auto c = absolute_env("XDG_CONFIG_HOME")) return c;
  if (auto h = home_folder()) return *h / ".config";
  return std::nullopt;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: "$HOME/..." or an absolute path, quoted.
std::optional<fs::path> user_dirs_download(const fs::path& home) {
  auto cfg = config_home();
  if (!cfg) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::optional<fs::path> result;
  // The loop does not stop at a match, so the last usable line wins; a malformed one leaves an
  // earlier result standing.
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.substr(0, key.size()) != key) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    l = l.substr(1, l.size() - 2);
    constexpr std::string_view home_var = "$HOME";
    // The variable must end the value or be followed by a slash, so "$HOMEWORK/x" is not taken for
    // it.
    if (l.substr(0, home_var.size()) == home_var && (l.size() == home_var.size() || l[home_var.size()] == '/')) {
      std::string_view rest = l.substr(home_var.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // The slashes had to go first because joining an absolute path discards the left side:
      // "/home/u" joined with "/dl" is "/dl". Now "$HOME/dl" gives "/home/u/dl", and "$HOME" alone
      // gives the home folder.
      result = rest.empty() ? home : home / fs::path(rest);
    } else if (!l.empty() && l.front() == '/') {
      result = fs::path(l);
    }
  }
  return result;
}

}  // namespace

// The fallback is the default that the XDG base directory rules name for an unset variable.
std::optional<fs::path> SystemKnownFolders::local_app_data() const {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_folder()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> SystemKnownFolders::roaming_app_data() const { return config_home(); }

std::optional<fs::path> SystemKnownFolders::home() const { return home_folder(); }

// Without a home folder there is no answer, even if user-dirs.dirs holds an absolute path. The
// result is not checked for existence.
std::optional<fs::path> SystemKnownFolders::downloads() const {
  auto h = home_folder();
  if (!h) return std::nullopt;
  if (auto d = user_dirs_download(*h)) return d;
  return *h / "Downloads";
}

std::optional<std::string> SystemKnownFolders::computer_name() const {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // A name that was cut to fit may come back without its NUL.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

// Unlike the XDG variables, a relative TMPDIR is accepted; an empty one counts as unset.
fs::path temporary_folder() {
  const char* env = std::getenv("TMPDIR");
  return fs::path(env && *env ? env : "/tmp");
}

// Gives a path in every case: HOME is taken as it is, without the account database, and when it is
// unset the cache lies under the working folder.
fs::path user_cache_folder() {
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".cache";
}

}  // namespace hl::platform
