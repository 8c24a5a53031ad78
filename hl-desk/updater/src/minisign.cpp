// minisign verification on OpenSSL 3.
#include "hl/updater/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace hl::updater {

namespace {

// Decodes minisign public keys and signatures and checks Ed25519 signatures through OpenSSL. The
// Base64 parsers unwrap an outer layer and hand the text to the file parsers, which split it into
// lines and cut the decoded bytes at fixed offsets. verify then takes both parsed structures and
// the signed bytes, which the caller prepares: the BLAKE2b-512 digest for a prehashed signature,
// the whole message otherwise. Parsing and verification failures come back as error text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline adds no empty line, but blank lines in between are kept, because the parsers
  // address lines by index.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Copies exactly N bytes whatever the view's length, so callers check the decoded size first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), N, out.begin());
}

}  // namespace

Result<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return hl::err(std::string("invalid Base64 length"));
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return hl::err(std::string("invalid Base64"));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock accepts blanks and '=' anywhere; the forms minisign writes have neither.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos ||
      text.find('=') < text.size() - pad)
    return hl::err(std::string("invalid Base64"));
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" gives n = 3, and taking off one pad
  // leaves the two bytes "AB".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes but does not count; the
  // resize below drops it.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<PublicKey, std::string> parse_public_key_file(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return hl::err(std::string("invalid public key: not a minisign public key file"));
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10
  // below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return hl::err(std::string("invalid public key: not an Ed25519 minisign key"));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return hl::err("invalid public key: " + file.error());
  return parse_public_key_file(*file);
}

Result<Signature, std::string> parse_signature_file(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return hl::err(std::string("invalid signature: not a minisign signature file"));
  auto raw = base64_decode(lines[1]);
  // Same layout as the key, but with 64 signature bytes at offset 10: 2 + 8 + 64 = 74.
  if (!raw || raw->size() != 74) return hl::err(std::string("invalid signature: malformed signature line"));
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The case of the second letter decides what was signed: "ED" the BLAKE2b-512 digest of the
  // file, "Ed" the file itself.
  if (alg == "ED") sig.prehashed = true;
  else if (alg == "Ed") sig.prehashed = false;
  else return hl::err(std::string("invalid signature: unsupported algorithm"));
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return hl::err(std::string("invalid signature: malformed global signature"));
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<Signature, std::string> parse_signature_base64(std::string_view base64) {
  auto file = base64_decode(base64);
  if (!file) return hl::err("invalid signature: " + file.error());
  return parse_signature_file(*file);
}

std::string key_id_hex(const KeyId& id) {
  std::string out;
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 to 08
  // read 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the message goes in with
  // one call. A null ctx makes ok false, and freeing null below does nothing.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct Blake2b512::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(ctx_->md); }

void Blake2b512::update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

// Ends the hash: the OpenSSL context takes no further update after EVP_DigestFinal_ex unless it is
// initialized again, so call this once, after the last piece.
Digest512 Blake2b512::finish() {
  Digest512 out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
  return out;
}

Digest512 blake2b512(std::span<const uint8_t> bytes) {
  Blake2b512 h;
  h.update(bytes);
  return h.finish();
}

Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> signed_bytes) {
  // Neither signature check below covers the key id. Comparing it first turns a wrong key into a
  // clear message instead of a plain mismatch.
  if (sig.key_id != key.key_id)
    return hl::err(fmt::format("signature made with another key (key id {}, expected {})", key_id_hex(sig.key_id),
                               key_id_hex(key.key_id)));
  if (!ed25519_verify(key.key, signed_bytes, sig.signature))
    return hl::err(std::string("signature verification failed: the package does not match its signature"));
  // The global signature covers the 64 signature bytes followed by the trusted comment, without
  // its prefix. This binds the comment to this one signature, so it can't be moved to another.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, global, sig.global_signature))
    return hl::err(std::string("signature verification failed: the trusted comment does not match its signature"));
  return {};
}

}  // namespace hl::updater
