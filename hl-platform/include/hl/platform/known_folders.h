// The user's known folders and the computer name, as the rest of the program asks for them.
//
// On Linux the application data folders follow the XDG base directories: Local is
// $XDG_DATA_HOME (else ~/.local/share), Roaming is $XDG_CONFIG_HOME (else ~/.config).
// A folder that cannot be told is nullopt, never an error. Tests install their own
// layer with set_known_folders; everything else reads known_folders().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hl::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  virtual std::optional<std::filesystem::path> home() const = 0;
  virtual std::optional<std::filesystem::path> downloads() const = 0;
  // The machine's host name as the system gives it (bytes, not checked for UTF-8).
  virtual std::optional<std::string> computer_name() const = 0;
};

// Reads the environment and the system anew on every call.
class SystemKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> local_app_data() const override;
  std::optional<std::filesystem::path> roaming_app_data() const override;
  std::optional<std::filesystem::path> home() const override;
  std::optional<std::filesystem::path> downloads() const override;
  std::optional<std::string> computer_name() const override;
};

// Fixed answers, for tests.
class FixedKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> local, roaming, home_dir, downloads_dir;
  std::optional<std::string> name;

  std::optional<std::filesystem::path> local_app_data() const override { return local; }
  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming; }
  std::optional<std::filesystem::path> home() const override { return home_dir; }
  std::optional<std::filesystem::path> downloads() const override { return downloads_dir; }
  std::optional<std::string> computer_name() const override { return name; }
};

// The layer in use: the installed one, else the system's. The returned pointer keeps the
// layer alive while the caller holds it, even if another one is installed meanwhile.
std::shared_ptr<const KnownFolders> known_folders();

// Installs `layer` for the whole process; nullptr goes back to the system's.
void set_known_folders(std::shared_ptr<const KnownFolders> layer);

// The folder for temporary files, read anew on every call: $TMPDIR when set and not empty,
// else /tmp.
std::filesystem::path temporary_folder();

// The user's cache folder, read anew on every call: $XDG_CACHE_HOME when absolute, else
// $HOME/.cache (./.cache without HOME).
std::filesystem::path user_cache_folder();

}  // namespace hl::platform
