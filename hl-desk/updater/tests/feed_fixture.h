// Helpers of the updater's tests and benchmark: a signing key in the minisign layout, zip packages built in
// memory, a certificate authority with a loopback server certificate, and a feed server on
// 127.0.0.1 that serves a release description and its package over HTTP or HTTPS.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hl/updater/minisign.h"
#include "hl/updater/updater.h"

namespace hl::updater::testing {

namespace fs = std::filesystem;

// An Ed25519 key pair with a random key id, writing minisign files.
class SigningKey {
 public:
  // The key id is random bytes unrelated to the key itself, so two SigningKeys differ in id unless
  // set_id() makes them equal. The generated key belongs to this object and is freed in the
  // destructor.
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
    RAND_bytes(id_.data(), static_cast<int>(id_.size()));
  }
  ~SigningKey() { EVP_PKEY_free(pkey_); }
  // A copy would free the same pkey_ a second time.
  SigningKey(const SigningKey&) = delete;

  const KeyId& id() const { return id_; }
  // Gives this key another key's id, so a test can reach the signature check itself instead of
  // being refused for an unknown id.
  void set_id(const KeyId& id) { id_ = id; }

  // Returns the raw 64-byte Ed25519 signature. Ed25519 is deterministic, so the same key and
  // message give the same bytes each time.
  std::string sign_raw(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 hashes internally. For the same reason the
    // message goes in whole through EVP_DigestSign; there is no update step.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey_);
    std::string sig(64, '\0');
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    size_t len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }

  // The public key file's text.
  std::string public_key_file() const {
    // The encoded line is the algorithm "Ed", the key id and the 32 key bytes: 2 + 8 + 32 = 42
    // bytes, which base64 turns into 56 characters.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey_, pub, &len);
    raw.append(reinterpret_cast<const char*>(pub), len);
    return "untrusted comment: minisign public key " + key_id_hex(id_) + "\n" + base64_encode(raw) + "\n";
  }
  // Encodes the whole two-line file, comment included, so the result is base64 around text that
  // itself holds base64.
  std::string public_key_base64() const { return base64_encode(public_key_file()); }

  // A signature file over `data`; "ED" signs its BLAKE2b-512 digest, "Ed" the data itself.
  std::string signature_file(std::string_view data, std::string_view trusted = "timestamp:1700000000\tfile:pkg.zip",
                             bool prehashed = true) const {
    // The bytes that get signed: 64 digest bytes when prehashed, otherwise a copy of the data.
    std::string signed_bytes;
    if (prehashed) {
      const Digest512 d = blake2b512(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      signed_bytes.assign(reinterpret_cast<const char*>(d.data()), d.size());
    } else {
      signed_bytes = std::string(data);
    }
    const std::string sig = sign_raw(signed_bytes);
    // The algorithm letters must agree with what was signed above, because a reader chooses
    // between digest and data by them.
    std::string line = prehashed ? "ED" : "Ed";
    // The signature line is 2 letters, the 8-byte id and the 64-byte signature: 74 bytes, or 100
    // base64 characters.
    line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    line += sig;
    // The second signature covers the raw 64 signature bytes followed by the trusted comment. This
    // ties the comment to this one signature: changing either of them breaks it.
    const std::string global = sign_raw(sig + std::string(trusted));
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) + "\ntrusted comment: " +
           std::string(trusted) + "\n" + base64_encode(global) + "\n";
  }

  EVP_PKEY* pkey() const { return pkey_; }

 private:
  // Has to start as null: EVP_PKEY_keygen allocates a key when the pointer it gets is null and
  // would otherwise write into the existing one.
  EVP_PKEY* pkey_ = nullptr;
  KeyId id_{};
};

// The Unix file types of a zip entry's mode, as every system's archive spells them (Windows'
// <sys/stat.h> has no S_IFLNK).
inline constexpr uint32_t kZipFile = 0100000, kZipFolder = 0040000, kZipLink = 0120000, kZipCharDevice = 0020000,
                          kZipFifo = 0010000;

// One zip entry: name, contents and Unix mode (type bits included).
struct ZipEntry {
  // A trailing '/' makes the entry a folder, and its data is then ignored.
  std::string name;
  std::string data;
  // Entries given only a name and data become regular files with mode 0644.
  uint32_t mode = kZipFile | 0644;
};

// Builds the archive in a growing memory buffer and returns its bytes. Names and modes go in
// unchecked, so tests can make archives with "../x", links or devices. Throws std::runtime_error
// when libzip cannot open the archive, add an entry or close it.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Takes a second reference, since zip_close() drops the archive's own one. Without it the buffer
  // would be gone before its bytes are read below.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip_open_from_source");
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the bytes with the caller. libzip reads them only in
      // zip_close(), so `entries` must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing.
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    // Unix modes sit in the upper 16 bits of the external attributes: 0100755 is 0x81ED, stored as
    // 0x81ED0000. ZIP_OPSYS_UNIX tells readers to interpret them that way on whatever system the
    // archive was made.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  // The archive is written into the buffer here, so its size is known only after this call.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  zip_source_open(out);
  // Seeking to the end and asking for the position gives the size; the second seek goes back to
  // read from the start.
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  // Drops the reference taken by zip_source_keep(), which frees the buffer.
  zip_source_free(out);
  return bytes;
}

// A package like the installed folder: the program at the top and a file below it.
inline std::string program_zip(std::string_view marker = "new") {
  // The marker appears both in the script and in share/marker.txt, so a test can tell which
  // version is installed by reading one small file.
  return make_zip({{"hl-desk", "#!/bin/sh\necho " + std::string(marker) + "\n", kZipFile | 0755},
                   {"share/", "", kZipFolder | 0755},
                   {"share/marker.txt", std::string(marker), kZipFile | 0644}});
}

// A CA and a server certificate for 127.0.0.1 and localhost, written as PEM files.
class TestCertificates {
 public:
  explicit TestCertificates(const fs::path& dir) {
    fs::create_directories(dir);
    ca_file = dir / "ca.pem";
    cert_file = dir / "server.pem";
    key_file = dir / "server.key";
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    // The null issuer makes this certificate self-signed; the server certificate below names it as
    // issuer and is signed with ca_key. A client that trusts ca.pem therefore accepts server.pem.
    X509* ca = make_cert(ca_key, nullptr, ca_key, "Hourloom Test CA", true);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = make_cert(key, ca, ca_key, "127.0.0.1", false);
    write_pem(ca_file, [&](BIO* b) { PEM_write_bio_X509(b, ca); });
    write_pem(cert_file, [&](BIO* b) { PEM_write_bio_X509(b, cert); });
    write_pem(key_file, [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  fs::path ca_file, cert_file, key_file;

 private:
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so extension values have to be complete in the string
    // itself.
    X509V3_set_ctx_nodb(&ctx);
    // A self-signed certificate is its own issuer, hence the fallback to `cert`.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is freed here; -1 appends it after the existing
    // ones.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool ca) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Static, so certificates of one process get different serial numbers: 1 for the first CA, 2
    // for its server certificate.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // Points into the certificate, so adding the entry below sets its subject directly.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (ca) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(cert, issuer, NID_basic_constraints, "CA:FALSE");
      // TLS clients match the host against these names. An address needs an IP entry; a DNS entry
      // with the same digits would not match.
      add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // The signature covers all the fields and extensions set above, so signing has to come last.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }
  static void write_pem(const fs::path& p, const std::function<void(BIO*)>& write) {
    BIO* b = BIO_new_file(p.string().c_str(), "w");
    write(b);
    BIO_free(b);
  }
};

// The feed: a description at /latest.json and named files. Special paths:
//   /status/<code>      answers <code> with a short body
//   /cut/<name>         announces the file's full length, sends half and closes
//   /stall/<name>       sends 1 KiB, then nothing until the server stops
//   /nolength/<name>    sends the file chunked, without Content-Length
//   /slow/<name>        sends the file in 256 KiB pieces 40 ms apart (a progress bar to look at)
//   /redirect/<n>/<name> redirects n times before the file
class FeedServer {
 public:
  // Plain HTTP without certificates; HTTPS with them.
  explicit FeedServer(const TestCertificates* certs = nullptr) {
    // SSLServer derives from Server, so the routes below are registered the same way for both
    // schemes.
    if (certs) {
      server_ = std::make_unique<httplib::SSLServer>(certs->cert_file.string().c_str(), certs->key_file.string().c_str());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
      scheme_ = "http";
    }
    // Eight workers let a stalled or slow request hold one thread while others are still answered.
    server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_->Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on worker threads while the test may call set_description() or put_file(), so
      // both sides take mu_.
      std::lock_guard lk(mu_);
      res.set_content(description_, "application/json");
    });
    server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.matches[1], res);
    });
    server_->Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("no such thing", "text/plain");
    });
    server_->Get(R"(/cut/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string data = file(req.matches[1]);
      // The provider runs after this handler has returned, so it captures its own copy of the
      // data.
      res.set_content_provider(data.size(), "application/octet-stream",
                               [data](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib calls the provider again until the announced length is
                                 // reached. For 1000 bytes the first call sends 500; the second
                                 // arrives with offset 500 and returns false, which drops the
                                 // connection early.
                                 if (offset > 0) return false;
                                 sink.write(data.data(), data.size() / 2);
                                 return true;
                               });
    });
    server_->Get(R"(/stall/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string data = file(req.matches[1]);
      res.set_content_provider(data.size(), "application/octet-stream",
                               [this, data](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   // At most 1 KiB goes out, so the next call comes with a nonzero
                                   // offset and waits below, holding its worker until stopping_ is
                                   // set.
                                   sink.write(data.data(), std::min<size_t>(1024, data.size()));
                                   return true;
                                 }
                                 while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               });
    });
    server_->Get(R"(/nolength/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string data = file(req.matches[1]);
      res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
        // 250,000 bytes go out as 100,000, 100,000 and 50,000; the fourth call finds nothing left,
        // and done() writes the closing chunk.
        if (offset >= data.size()) {
          sink.done();
          return true;
        }
        sink.write(data.data() + offset, std::min<size_t>(100'000, data.size() - offset));
        return true;
      });
    });
    server_->Get(R"(/slow/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string data = file(req.matches[1]);
      res.set_content_provider(data.size(), "application/octet-stream",
                               [this, data](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Ends a long transfer early when the server is being destroyed,
                                 // so the destructor need not wait for the rest.
                                 if (stopping_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                 // A 1 MiB file takes four pieces, about 160 ms in total.
                                 sink.write(data.data() + offset, std::min<size_t>(256 * 1024, data.size() - offset));
                                 return true;
                               });
    });
    server_->Get(R"(/redirect/(\d+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      const std::string name = req.matches[2];
      // The count falls by one per hop: /redirect/2/a leads to /redirect/1/a and then to /files/a,
      // two redirects in all. Targets are absolute URLs on 127.0.0.1.
      res.set_redirect(n > 1 ? url("/redirect/" + std::to_string(n - 1) + "/" + name) : url("/files/" + name));
    });
    // The system picks a free port, so several servers can run at once. It is stored before the
    // thread starts because url() reads port_ without a lock, also from the redirect handler.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    // Has to be set before the join: a worker in /stall/ loops until it sees this flag, and the
    // listening thread waits for its workers before it ends.
    stopping_ = true;
    server_->stop();
    thread_.join();
  }

  // `host` names 127.0.0.1 (the certificate holds both names).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    // Only builds the text; whether anything answers at `path` is not checked.
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
  }
  void set_description(std::string json) {
    std::lock_guard lk(mu_);
    description_ = std::move(json);
  }
  void put_file(const std::string& name, std::string data) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(data);
  }
  // Returns a copy made under the lock, so the content providers can send at their own pace
  // without holding mu_.
  std::string file(const std::string& name) {
    std::lock_guard lk(mu_);
    return files_[name];
  }

  // A description of `version` whose package for `target` is at `path` with `signature_file`.
  static std::string description(const std::string& version, const std::string& package_url, uint64_t size,
                                 const std::string& signature_file, const std::string& target = "linux-x86_64") {
    // The extra pair of braces around the package makes "packages" an array with one object. The
    // signature file spans several lines, so it goes in as base64 in a single string.
    nlohmann::json j = {{"version", version},
                        {"notes", "Fixes."},
                        {"packages",
                         {{{"target", target},
                           {"url", package_url},
                           {"size", size},
                           {"signature", base64_encode(signature_file)}}}}};
    return j.dump();
  }

 private:
  void serve(const std::string& name, httplib::Response& res) {
    // Held while the contents are copied into the response, so a put_file() at the same moment
    // cannot change them halfway.
    std::lock_guard lk(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  }

  // The handlers capture `this`, so the object must stay at its address; its mutex and atomic
  // already rule out copying and moving.
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because worker threads read it without mu_ while the destructor sets it.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string description_;
  std::map<std::string, std::string> files_;
};

}  // namespace hl::updater::testing
