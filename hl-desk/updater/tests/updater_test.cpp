/*
 * Drives the updater from end to end against a local feed server: check reads the description,
 * download fetches and verifies the package, and install swaps the program folder. The main test
 * is a table in which a case names the stage where it ends and, for a failure, a part of the
 * error. After a failure the tests look at the disk as well as the error, because a refused update
 * must leave the installed folder as it was. Two further tests cover the protocol rule, the public
 * key and HTTPS with a private certificate authority.
 */
#include "hl/updater/updater.h"

#include <gtest/gtest.h>

#include "program_folder_fixture.h"

namespace hl::updater {
namespace {

using namespace testing;

class UpdaterTest : public ProgramFolderTest {
 protected:
  UpdaterConfig config(const FeedServer& feed) const { return loopback_config(feed, key_, folder_); }

  // Signs the test packages, while its public half goes into the configuration, so a signature
  // made with it is accepted unless a case spoils it.
  SigningKey key_;
};

// Names where a case ends: UpToDate and Installed are successes, the other three are the step that
// must fail.
enum class Stage { UpToDate, Check, Download, Install, Installed };

// How far one release description gets: the failing step and its text, or the installed package.
TEST_F(UpdaterTest, FeedCases) {
  FeedServer feed;
  const std::string pkg = program_zip("v2");
  const std::string sig = key_.signature_file(pkg);
  feed.put_file("pkg.zip", pkg);
  // Larger than what the stalling server sends before it stops.
  std::string noise(64 * 1024, '\0');
  // Random data keeps the archive near 65,536 bytes even when entries are compressed; the zeros it
  // replaces would shrink to almost nothing.
  RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));  // incompressible
  const std::string big = make_zip({{"hl-desk", "x", kZipFile | 0755}, {"pad", noise}});
  feed.put_file("big.zip", big);

  struct Case {
    const char* name;
    // Called when the case runs, which lets a case edit the JSON before it is served.
    std::function<std::string()> description;
    Stage stage;
    std::string error;  // a part of the error text
  };
  const auto desc = [&](const std::string& version, const std::string& path, const std::string& signature,
                        uint64_t size) {
    // The strings are captured by value because the parameters are references, often to
    // temporaries that are gone before the loop calls this.
    return [&feed, version, path, signature, size] { return FeedServer::description(version, feed.url(path), size, signature); };
  };
  const auto zip_case = [&](std::vector<ZipEntry> entries) {
    const std::string bytes = make_zip(entries);
    // Named by a hash of the content, since the archives are all put in the feed before the first
    // case runs and must not replace one another.
    const std::string name = "zip" + std::to_string(std::hash<std::string>()(bytes)) + ".zip";
    feed.put_file(name, bytes);
    return desc("0.14.4", "/files/" + name, key_.signature_file(bytes), bytes.size());
  };
  // Put first in the hostile archives, so that they do contain a program and are refused for the
  // entry that follows it.
  const ZipEntry program{"hl-desk", "x", kZipFile | 0755};
  // The stranger fails on the key id alone. The second key borrows the right id, gets past that
  // comparison and must fail on the signature itself.
  SigningKey stranger, same_id;
  same_id.set_id(key_.id());
  std::string tampered_comment = key_.signature_file(pkg, "timestamp:1");
  // Changes the comment after signing, at equal length (11 characters). The package signature
  // still holds, so only the check of the trusted comment can catch it.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:9");

  // The size limit is tried twice with one byte too few declared: once where the server announces
  // a length, which the error then quotes, and once without one, where the limit has to hold for
  // the received bytes. Signature faults belong to the download stage, so no unverified package
  // reaches install; the hostile archives are correctly signed and are stopped by install alone.
  // Five redirects pass and six do not.
  const std::vector<Case> cases = {
      {"up to date", desc("0.14.3", "/files/pkg.zip", sig, pkg.size()), Stage::UpToDate, ""},
      {"lower version", desc("0.14.2", "/files/pkg.zip", sig, pkg.size()), Stage::UpToDate, ""},
      {"newer", desc("0.14.4", "/files/pkg.zip", sig, pkg.size()), Stage::Installed, ""},
      {"no notes",
       [&] {
         // Starts from a complete description and removes one member, so nothing else can explain
         // the outcome.
         auto j = nlohmann::json::parse(FeedServer::description("0.14.4", feed.url("/files/pkg.zip"), pkg.size(), sig));
         j.erase("notes");
         return j.dump();
       },
       Stage::Installed, ""},
      {"bad JSON", [] { return std::string("{\"version\": "); }, Stage::Check, "release description is not valid JSON"},
      {"missing member",
       [&] {
         auto j = nlohmann::json::parse(FeedServer::description("0.14.4", feed.url("/files/pkg.zip"), pkg.size(), sig));
         j["packages"][0].erase("size");
         return j.dump();
       },
       Stage::Check, "package member \"size\" is missing"},
      {"wrong target",
       [&] { return FeedServer::description("0.14.4", feed.url("/files/pkg.zip"), pkg.size(), sig, "linux-riscv64"); },
       Stage::Check, "no package for target linux-x86_64"},
      {"404", desc("0.14.4", "/status/404", sig, pkg.size()), Stage::Download,
       "Download request failed with status: 404 Not Found"},
      {"500", desc("0.14.4", "/status/500", sig, pkg.size()), Stage::Download,
       "Download request failed with status: 500 Internal Server Error"},
      {"body cut off", desc("0.14.4", "/cut/pkg.zip", sig, pkg.size()), Stage::Download, "Download failed: "},
      {"over the declared size", desc("0.14.4", "/files/pkg.zip", sig, pkg.size() - 1), Stage::Download,
       "Update package is larger than " + std::to_string(pkg.size() - 1) + " bytes (the server announces " +
           std::to_string(pkg.size()) + ")"},
      {"over the size without a length", desc("0.14.4", "/nolength/pkg.zip", sig, pkg.size() - 1), Stage::Download,
       "Update package is larger than " + std::to_string(pkg.size() - 1) + " bytes"},
      {"stalled", desc("0.14.4", "/stall/big.zip", key_.signature_file(big), big.size()), Stage::Download, "Timeout was reached"},
      {"five redirects", desc("0.14.4", "/redirect/5/pkg.zip", sig, pkg.size()), Stage::Installed, ""},
      {"six redirects", desc("0.14.4", "/redirect/6/pkg.zip", sig, pkg.size()), Stage::Download,
       "Download failed: Number of redirects hit maximum amount"},
      {"wrong key id", desc("0.14.4", "/files/pkg.zip", stranger.signature_file(pkg), pkg.size()), Stage::Download,
       "signature made with another key"},
      {"other key, same id", desc("0.14.4", "/files/pkg.zip", same_id.signature_file(pkg), pkg.size()), Stage::Download,
       "the package does not match its signature"},
      {"tampered package", desc("0.14.4", "/files/pkg.zip", key_.signature_file(pkg + "x"), pkg.size()),
       Stage::Download, "the package does not match its signature"},
      {"tampered trusted comment", desc("0.14.4", "/files/pkg.zip", tampered_comment, pkg.size()), Stage::Download,
       "the trusted comment does not match its signature"},
      {"zip with ../x", zip_case({program, {"../x", "evil"}}), Stage::Install, "leads outside the program folder"},
      {"zip with a link", zip_case({program, {"lib", "/etc", kZipLink | 0777}}), Stage::Install, "is a link"},
      {"zip with an absolute path", zip_case({program, {"/tmp/hl-evil", "evil"}}), Stage::Install, "absolute path"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that installs leaves new files and Hourloom.old behind, which would make
    // expect_untouched() fail in a later case.
    reset_folder();
    feed.set_description(c.description());
    auto updater = Updater::create(config(feed));
    ASSERT_TRUE(updater) << updater.error();

    // Has three outcomes: an error, success with no release when the feed is not newer, and
    // success with a release. Hence the separate tests of found and *found before **found is read.
    auto found = updater->check();
    if (c.stage == Stage::Check) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().find(c.error), std::string::npos) << found.error();
      expect_untouched();
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    if (c.stage == Stage::UpToDate) {
      EXPECT_FALSE(*found);
      continue;
    }
    ASSERT_TRUE(*found);

    uint64_t chunks = 0, bytes = 0;
    bool finished = false, chunk_after_finish = false;
    auto package = updater->download(
        **found,
        [&](uint64_t len, std::optional<uint64_t>) {
          ++chunks;
          bytes += len;
          // Stays true once a chunk has been reported after the finish callback.
          chunk_after_finish |= finished;
        },
        [&] { finished = true; });
    // Stands before the split by stage, so the order of the callbacks is checked for failed
    // downloads too.
    EXPECT_FALSE(chunk_after_finish);
    if (c.stage == Stage::Download) {
      ASSERT_FALSE(package);
      EXPECT_NE(package.error().find(c.error), std::string::npos) << package.error();
      expect_untouched();
      continue;
    }
    ASSERT_TRUE(package) << package.error();
    EXPECT_TRUE(finished);
    // The callback gets the length of the single chunk, not a running total, so the sum must equal
    // the package size.
    EXPECT_EQ(bytes, package->size());
    // Copied now because the package is moved into install below.
    const fs::path temp = package->path();
    // The download lies beside the program folder, where siblings() would list it if a failed case
    // left it behind.
    EXPECT_EQ(temp.parent_path(), folder_.parent_path());

    auto installed = updater->install(std::move(*package));
    // The temporary file must be gone whether install succeeded or failed.
    EXPECT_FALSE(fs::exists(temp));
    if (c.stage == Stage::Install) {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
      expect_untouched();
      // This path is outside the scratch root, so expect_untouched() could not notice it.
      EXPECT_FALSE(fs::exists("/tmp/hl-evil"));
      continue;
    }
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "v2");
    // The previous program is kept beside the new one after a successful install.
    EXPECT_EQ(read_file(folder_.parent_path() / "Hourloom.old" / "share" / "marker.txt"), "old");
  }
}

TEST_F(UpdaterTest, DescriptionErrorsAndTheProtocolRule) {
  FeedServer feed;
  UpdaterConfig c = config(feed);
  c.endpoint = feed.url("/status/404");
  // The wording differs from the "Download request failed" of a package, which tells the two
  // requests apart.
  EXPECT_EQ(Updater::create(c)->check().error(), "Release description request failed with status: 404 Not Found");

  // The shipped policy fetches nothing but HTTPS, the package included.
  c = config(feed);
  // Replaces the fixture's policy, which allows HTTP; the feed's plain address is now refused at
  // creation, before any check.
  c.policy = FetchPolicy{};
  EXPECT_EQ(Updater::create(c).error(), "the update endpoint " + c.endpoint + " is not an address of https");
  c.endpoint = "https://127.0.0.1:1/latest.json";
  auto updater = Updater::create(c);
  ASSERT_TRUE(updater) << updater.error();
  // Built by hand to reach download without check. The file is not in this feed and the signature
  // is for other data, so the expected text shows that the address is judged first.
  Release r;
  r.version = "0.14.4";
  r.package.url = feed.url("/files/pkg.zip");
  r.package.signature = base64_encode(key_.signature_file("x"));
  EXPECT_EQ(updater->download(r, {}, {}).error(), "the package address " + r.package.url + " is not an address of https");

  // A key that is not a minisign key cannot make an updater.
  c.pubkey = "bm90IGEga2V5";
  // The endpoint is still the HTTPS address accepted above, which leaves the key as the reason for
  // the refusal.
  EXPECT_FALSE(Updater::create(c));
  expect_untouched();
}

TEST_F(UpdaterTest, HttpsWithTheTestAuthorityAndOnlyWithIt) {
  // Declared before the server that is given a pointer to it, so it is destroyed after the server.
  // Its folder lies outside Programs and does not show among the siblings.
  TestCertificates certs(root_ / "tls");
  FeedServer feed(&certs);
  const std::string pkg = program_zip("tls");
  feed.put_file("pkg.zip", pkg);
  // Larger than what the stalling server sends before it stops.
  std::string noise(64 * 1024, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));  // incompressible
  const std::string big = make_zip({{"hl-desk", "x", kZipFile | 0755}, {"pad", noise}});
  feed.put_file("big.zip", big);
#ifdef _WIN32
  const std::string host = "localhost";  // Schannel under wine matches no IP address of a certificate
#else
  const std::string host = "127.0.0.1";
#endif
  // The package address needs the same host as the endpoint, because the certificate has to match
  // the name in both requests.
  feed.set_description(
      FeedServer::description("0.15.0", feed.url("/files/pkg.zip", host), pkg.size(), key_.signature_file(pkg)));

  UpdaterConfig c = config(feed);
  c.endpoint = feed.url("/latest.json", host);
  c.policy = FetchPolicy{};  // https only, as shipped
  // Makes the test authority trusted for the description and the package alike.
  c.policy.ca_file = certs.ca_file;
  auto updater = Updater::create(c);
  ASSERT_TRUE(updater) << updater.error();
  auto found = updater->check();
  // The message picks its text by outcome, as there is an error to read only when the check
  // failed.
  ASSERT_TRUE(found && *found) << (found ? "up to date" : found.error());
  auto package = updater->download(**found, {}, {});
  ASSERT_TRUE(package) << package.error();
  ASSERT_TRUE(updater->install(std::move(*package)));
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "tls");

#ifndef _WIN32  // Schannel under wine trusts a certificate of an unknown authority: nothing to show there
  // Without the test authority the server's certificate is not trusted.
  c.policy.ca_file.reset();
  c.policy.ca_file = certs.cert_file.parent_path() / "missing.pem";
  auto refused = Updater::create(c)->check();
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the rest comes from the transfer library. It also differs
  // from the "request failed with status" form: the connection failed before any HTTP status.
  EXPECT_TRUE(refused.error().starts_with("Release description failed: ")) << refused.error();
#endif
}

}  // namespace
}  // namespace hl::updater
