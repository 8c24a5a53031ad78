/*
 * Checks the signature code from the bottom up: Ed25519 and BLAKE2b-512 against published vectors,
 * then the minisign key and signature files built on them. Key and signature files come from
 * SigningKey, which writes them with OpenSSL, and are read back by the parser and verifier under
 * test. The tamper cases change one thing at a time and mostly compare the exact error text, which
 * shows which check refused the file.
 */
#include "hl/updater/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "feed_fixture.h"

namespace hl::updater {
namespace {

using testing::SigningKey;

// Turns two hex digits into one byte, so "af82" becomes the bytes 0xAF 0x82. The result may hold
// zero bytes, so use its size and not a C string. An odd last digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A view without a copy: the text must outlive the span. A literal such as "abc" gives three
// bytes, without the terminating zero.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 8032, section 7.1, tests 1 to 3: the core that every signature check rests on.
TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages are empty, one byte and two bytes long, so the empty message is covered too.
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
       "27beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.public_key);
    // Decoded once; `p` and `s` below point into these strings, which live until the end of the
    // loop body.
    const std::string secret = unhex(v.secret), pub = unhex(v.public_key), msg = unhex(v.message),
                      sig = unhex(v.signature);
    // The public key and the signature that OpenSSL derives from the secret seed.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    ASSERT_NE(pkey, nullptr);
    unsigned char derived[32];
    size_t len = sizeof derived;
    EVP_PKEY_get_raw_public_key(pkey, derived, &len);
    // Checks the vector itself with OpenSSL first. If this or the signature comparison fails, the
    // table is mistyped and the verifier is not to blame.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(derived), len), pub);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    unsigned char made[64];
    size_t made_len = sizeof made;
    EVP_DigestSign(md, made, &made_len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    // An exact comparison works because Ed25519 uses no random input when signing.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(made), made_len), sig);

    const auto* p = reinterpret_cast<const uint8_t*>(pub.data());
    const auto* s = reinterpret_cast<const uint8_t*>(sig.data());
    // The fixed-size spans put the key length of 32 and the signature length of 64 into the types,
    // so the caller must supply that many bytes.
    EXPECT_TRUE(ed25519_verify(std::span<const uint8_t, 32>(p, 32), bytes(msg), std::span<const uint8_t, 64>(s, 64)));
    std::string flipped = sig;
    // Flips a single bit and keeps the length, so only the signature equation can reject it.
    flipped[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(std::span<const uint8_t, 32>(p, 32), bytes(msg),
                                std::span<const uint8_t, 64>(reinterpret_cast<const uint8_t*>(flipped.data()), 64)));
  }
}

TEST(Blake2b512, StreamedEqualsWhole) {
  // BLAKE2b-512 of "abc" (RFC 7693, appendix A).
  const Digest512 d = blake2b512(bytes("abc"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), 64),
            unhex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
                  "18d38aa8dbf1925ab92386edd4009923"));
  // Splits the same three bytes over two updates; the digest must not depend on where the pieces
  // end.
  Blake2b512 h;
  h.update(bytes("a"));
  h.update(bytes("bc"));
  EXPECT_EQ(h.finish(), d);
}

TEST(Minisign, KeyFileRoundTripAndLength) {
  SigningKey key;
  const std::string b64 = key.public_key_base64();
  // The key file is 113 bytes: a 55-character comment line, 56 characters of base64 and two line
  // ends. Base64 makes 4 characters from each started group of 3 bytes, so 38 groups give 152.
  EXPECT_EQ(b64.size(), 152u);  // what the program carries as its key
  auto parsed = parse_public_key_base64(b64);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key_id, key.id());
  // The last one is a key file's plain text where its base64 form is expected.
  for (const char* bad : {"", "bm90IGEga2V5", "untrusted comment: x\nRWQ=\n"}) {
    EXPECT_FALSE(parse_public_key_base64(bad)) << bad;
  }
}

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesEveryTamper) {
  SigningKey key, other;
  const PublicKey pub = *parse_public_key_file(key.public_key_file());
  const std::string data = "package bytes";
  const Digest512 digest = blake2b512(bytes(data));

  // Parses the file and lets its algorithm decide what is verified: the digest of the data when
  // prehashed, otherwise the data. A parse error is returned in the same result type, so the cases
  // below treat both kinds of failure alike.
  auto check = [&](const std::string& sig_file, std::string_view signed_data) {
    auto sig = parse_signature_file(sig_file);
    if (!sig) return hl::Result<void, std::string>(hl::err(sig.error()));
    if (sig->prehashed) {
      const Digest512 d = blake2b512(bytes(signed_data));
      return verify(pub, *sig, d);
    }
    return verify(pub, *sig, bytes(signed_data));
  };
  EXPECT_TRUE(check(key.signature_file(data), data));
  EXPECT_TRUE(check(key.signature_file(data, "trusted", false), data));
  // Verifies with a digest computed beforehand, as a caller does that hashed the package in
  // pieces.
  EXPECT_TRUE(verify(pub, *parse_signature_file(key.signature_file(data)), digest));

  // Another key with our key id: the signature itself fails.
  other.set_id(key.id());
  EXPECT_EQ(check(other.signature_file(data), data).error(),
            "signature verification failed: the package does not match its signature");
  // Another key id.
  SigningKey stranger;
  // Here the ids differ, so the error names the wrong key and does not blame the package.
  EXPECT_TRUE(check(stranger.signature_file(data), data).error().starts_with("signature made with another key"));
  // Tampered package.
  EXPECT_EQ(check(key.signature_file(data), "package bytez").error(),
            "signature verification failed: the package does not match its signature");
  // Tampered trusted comment: the global signature fails.
  std::string sig_file = key.signature_file(data, "timestamp:1");
  // Replaces 11 characters with 11 others. The package's own signature still matches, so the
  // failure comes from the second signature, which covers the comment.
  sig_file.replace(sig_file.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(check(sig_file, data).error(),
            "signature verification failed: the trusted comment does not match its signature");
  // Not a signature file, or a signature line of the wrong length or algorithm.
  EXPECT_FALSE(check("hello", data));
  std::string wrong_alg = key.signature_file(data);
  // Start of the second line, the base64 signature line.
  auto lines_at = wrong_alg.find('\n') + 1;
  std::string raw = *base64_decode(wrong_alg.substr(lines_at, wrong_alg.find('\n', lines_at) - lines_at));
  // Turns the algorithm letters "ED" into "EX" and leaves the key id and signature as they were.
  raw[1] = 'X';
  wrong_alg.replace(lines_at, wrong_alg.find('\n', lines_at) - lines_at, base64_encode(raw));
  EXPECT_EQ(check(wrong_alg, data).error(), "invalid signature: unsupported algorithm");
}

}  // namespace
}  // namespace hl::updater
