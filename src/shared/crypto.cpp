#include "shared/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quillmesh::shared {
namespace {

const unsigned char* bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

unsigned char* writableBytes(std::string& data) {
  return reinterpret_cast<unsigned char*>(data.data());
}

}  // namespace

std::string sha256(std::string_view data) {
  // Fetched once: OpenSSL 3 would otherwise look the algorithm up under a lock on every call.
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  if (EVP_Digest(data.data(), data.size(), writableBytes(digest), nullptr, algorithm, nullptr) !=
      1) {
    // An all-zero digest would make every secret compare equal.
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Digests have one length, so that of the secret does not show either.
  return CRYPTO_memcmp(sha256(a).data(), sha256(b).data(), SHA256_DIGEST_LENGTH) == 0;
}

std::string hexEncode(std::string_view data) {
  return fmt::format("{:02x}", fmt::join(bytes(data), bytes(data) + data.size(), ""));
}

std::string base64Encode(std::string_view data) {
  std::string text((data.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(writableBytes(text), bytes(data), static_cast<int>(data.size()));
  return text;
}

}  // namespace quillmesh::shared
