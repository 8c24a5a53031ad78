// The user's folders of a test on Windows: a known-folder layer over the one in use, since no
// variable names the known folders there.
#include "hl/platform/known_folders.h"
#include "hl/test_support/scratch.h"

namespace hl::test_support {

namespace {

// Answers with the folders given to it and asks the layer below for the rest. With only local set,
// local_app_data() returns it, while roaming_app_data() and home() go to below_. An empty path
// counts as given, since only the optional is tested.
class UserFolders final : public platform::KnownFolders {
 public:
  UserFolders(std::shared_ptr<const platform::KnownFolders> below, std::optional<std::filesystem::path> local,
              std::optional<std::filesystem::path> roaming, std::optional<std::filesystem::path> home)
      : below_(std::move(below)), local_(std::move(local)), roaming_(std::move(roaming)), home_(std::move(home)) {}
  std::optional<std::filesystem::path> local_app_data() const override {
    return local_ ? local_ : below_->local_app_data();
  }
  std::optional<std::filesystem::path> roaming_app_data() const override {
    return roaming_ ? roaming_ : below_->roaming_app_data();
  }
  std::optional<std::filesystem::path> home() const override { return home_ ? home_ : below_->home(); }
  std::optional<std::filesystem::path> downloads() const override { return below_->downloads(); }
  std::optional<std::string> computer_name() const override { return below_->computer_name(); }

 private:
  // Must not be null, as it is called unchecked; the shared ownership keeps the lower layer alive
  // as long as this one.
  std::shared_ptr<const platform::KnownFolders> below_;
  std::optional<std::filesystem::path> local_, roaming_, home_;
};

}  // namespace

ScopedUserFolders::ScopedUserFolders(std::optional<std::filesystem::path> local,
                                     std::optional<std::filesystem::path> roaming,
                                     std::optional<std::filesystem::path> home) {
  auto below = platform::known_folders();
  // Copied before below is moved into the new layer, for the destructor to put back.
  previous_layer_ = below;
  platform::set_known_folders(
      std::make_shared<UserFolders>(std::move(below), std::move(local), std::move(roaming), std::move(home)));
}

ScopedUserFolders::~ScopedUserFolders() {
  // Puts back the layer found at construction, whatever is set now, so nested scopes must end in
  // reverse order.
  platform::set_known_folders(previous_layer_);
}

}  // namespace hl::test_support
