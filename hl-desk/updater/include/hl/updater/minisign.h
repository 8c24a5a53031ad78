// minisign public keys and signatures, verified with OpenSSL's Ed25519 and BLAKE2b-512.
//
// Public key file: an "untrusted comment:" line, then the Base64 of
//   "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes).
// Signature file: an "untrusted comment:" line, the Base64 of
//   algorithm ("ED": over the BLAKE2b-512 digest of the file, "Ed": over the file itself) |
//   key id (8) | Ed25519 signature (64),
// a "trusted comment: " line, and the Base64 of the global signature: Ed25519 over the
// 64 signature bytes followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::updater {

using KeyId = std::array<uint8_t, 8>;
using Digest512 = std::array<uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; nullopt-like error on any other character or length.
Result<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The text of a public key file.
Result<PublicKey, std::string> parse_public_key_file(std::string_view file);
// The Base64 of a public key file, as the program carries its key.
Result<PublicKey, std::string> parse_public_key_base64(std::string_view base64);
// The text of a signature file.
Result<Signature, std::string> parse_signature_file(std::string_view file);
Result<Signature, std::string> parse_signature_base64(std::string_view base64);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_hex(const KeyId& id);

// Ed25519 (RFC 8032, pure) verification of one message.
bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature);

// BLAKE2b-512 over a stream of pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const uint8_t> bytes);
  Digest512 finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest512 blake2b512(std::span<const uint8_t> bytes);

// Checks the key id, then the signature over `signed_bytes` (the BLAKE2b-512 digest of the
// package for "ED", the package itself for "Ed"), then the global signature.
Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> signed_bytes);

}  // namespace hl::updater
