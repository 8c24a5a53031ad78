// An https server whose certificate no authority signed is refused: TLS verification is on.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "hl/client/blocking.h"
#include "test_support.h"

namespace hl::client {
namespace {

// Writes a fresh self-signed certificate for 127.0.0.1 and its key into `dir`.
void write_self_signed(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // A failed ASSERT returns from this helper only, which is also why it returns void; the test
  // then goes on and stops at its is_valid() check.
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Both times are offsets in seconds from now, so the certificate is valid for one hour from its
  // creation.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: entries added through it change the subject in place,
  // and it must not be freed. Using the same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen((dir / "key.pem").string().c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen((dir / "cert.pem").string().c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TlsTest, UnverifiableCertificateIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Schannel under wine accepts a certificate that no authority signed";
#endif
  testing::TempDataHome home;
  write_self_signed(home.dir());
  httplib::SSLServer server((home.dir() / "cert.pem").string().c_str(), (home.dir() / "key.pem").string().c_str());
  ASSERT_TRUE(server.is_valid());
  int requests = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto client = blocking::HlClient::with_scheme("https", "127.0.0.1", static_cast<uint16_t>(port), "x", std::nullopt);
  ASSERT_TRUE(client);
  auto info = client->get_info();
  // The server is stopped and joined before the next ASSERT, since an early return with a joinable
  // std::thread would end the process. The join also makes `requests` readable here without a
  // lock.
  server.stop();
  thread.join();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ClientError::Kind::Request);
  EXPECT_TRUE(info.error().is_connect()) << info.error().cause_text();
  EXPECT_EQ(info.error().text(), fmt::format("error sending request for url (https://127.0.0.1:{}/api/0/info)", port));
  // The client gives up during the handshake, so no HTTP request reaches the handler.
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace hl::client
