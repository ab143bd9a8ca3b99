#include "shared/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quillmesh::shared {
namespace {

const unsigned char* bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

unsigned char* writableBytes(std::string& data) {
  return reinterpret_cast<unsigned char*>(data.data());
}

std::shared_ptr<EVP_PKEY> ed25519Key(std::string_view seed) {
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()),
          EVP_PKEY_free};
}

// Large texts come this way, so the test costs no call per character.
constexpr auto kBase64Digits = [] {
  std::array<bool, 256> digits{};
  for (const char c :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    digits[static_cast<unsigned char>(c)] = true;
  }
  return digits;
}();

// The number of padding characters of a valid text. Checked here, since OpenSSL skips blanks and
// takes padding anywhere.
Result<std::size_t> base64Padding(std::string_view text) {
  const bool* const isDigit = kBase64Digits.data();
  const unsigned char* const begin = bytes(text);
  const unsigned char* const end = begin + text.size();
  const unsigned char* stop = begin;
  while (stop != end && isDigit[*stop]) ++stop;
  const std::size_t digits = stop - begin;
  const std::string_view padding = text.substr(digits);
  if (text.size() % 4 != 0 || (!padding.empty() && padding != "=" && padding != "==")) {
    return fail("illegal base64 data at input byte {}", padding.empty() ? digits / 4 * 4 : digits);
  }
  return padding.size();
}

}  // namespace

void initializeCrypto() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

// OpenSSL's own SHA-256 functions, deprecated in 3.0 for EVP: through EVP each digest makes and
// frees a context and its provider's state, about a third of a short token's hash. The digest is
// the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Sha256Digest sha256Digest(std::string_view data) {
  static_assert(sizeof(Sha256Digest) == SHA256_DIGEST_LENGTH);
  Sha256Digest digest;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, data.data(), data.size()) != 1 ||
      SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &context) != 1) {
    // An all-zero digest would make every secret compare equal.
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}
#pragma GCC diagnostic pop

std::string sha256(std::string_view data) {
  const Sha256Digest digest = sha256Digest(data);
  return {digest.data(), digest.size()};
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  std::string mac(SHA256_DIGEST_LENGTH, '\0');
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
           writableBytes(mac), &size) == nullptr ||
      size != mac.size()) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  return mac;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Digests have one length, so that of the secret does not show either.
  return constantTimeEqualDigests(sha256Digest(a), sha256Digest(b));
}

bool constantTimeEqualDigests(const Sha256Digest& a, const Sha256Digest& b) {
  // A word at a time, where CRYPTO_memcmp takes a byte. The empty asm keeps the compiler from
  // turning the differences gathered so far into an early exit.
  std::uint64_t difference = 0;
  for (std::size_t at = 0; at < a.size(); at += sizeof difference) {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::memcpy(&left, a.data() + at, sizeof left);
    std::memcpy(&right, b.data() + at, sizeof right);
    difference |= left ^ right;
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

std::string hexEncode(std::string_view data) {
  return fmt::format("{:02x}", fmt::join(bytes(data), bytes(data) + data.size(), ""));
}

std::optional<std::string> hexDecode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string data(text.size() / 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    data[i] = static_cast<char>(high * 16 + low);
  }
  return data;
}

std::string base64Encode(std::string_view data) {
  std::string text((data.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(writableBytes(text), bytes(data), static_cast<int>(data.size()));
  return text;
}

Result<std::string> base64Decode(std::string_view text) {
  const Result<std::size_t> padding = base64Padding(text);
  if (!padding) return errorOf(padding);
  std::string data(text.size() / 4 * 3, '\0');
  EVP_DecodeBlock(writableBytes(data), bytes(text), static_cast<int>(text.size()));
  data.resize(data.size() - *padding);
  return data;
}

Result<> base64DecodeInPlace(std::string& text) {
  if (std::memchr(text.data(), '\n', text.size()) != nullptr ||
      std::memchr(text.data(), '\r', text.size()) != nullptr) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  }
  const Result<std::size_t> padding = base64Padding(text);
  if (!padding) return errorOf(padding);
  // Piece by piece through a buffer: the bytes written never reach the text still to be read.
  constexpr std::size_t kPieceDigits = 64 << 10;
  std::string piece(kPieceDigits / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t read = 0; read < text.size(); read += kPieceDigits) {
    const std::size_t digits = std::min(kPieceDigits, text.size() - read);
    EVP_DecodeBlock(writableBytes(piece), bytes(text) + read, static_cast<int>(digits));
    std::copy_n(piece.data(), digits / 4 * 3, text.data() + written);
    written += digits / 4 * 3;
  }
  text.resize(written - *padding);
  return {};
}

Result<std::string> randomBytes(std::size_t count) {
  std::string data(count, '\0');
  if (RAND_priv_bytes(writableBytes(data), static_cast<int>(count)) != 1) {
    return fail("the random source failed");
  }
  return data;
}

Result<std::string> ed25519PublicKey(std::string_view seed) {
  const auto key = ed25519Key(seed);
  std::size_t size = kEd25519KeyBytes;
  std::string publicKey(size, '\0');
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), writableBytes(publicKey), &size) != 1) {
    return fail("invalid Ed25519 seed");
  }
  return publicKey;
}

Result<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
  const auto key = ed25519Key(seed);
  const std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 2 * kEd25519KeyBytes;
  std::string signature(size, '\0');
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), writableBytes(signature), &size, bytes(message),
                     message.size()) != 1) {
    return fail("Ed25519 signing failed");
  }
  return signature;
}

}  // namespace quillmesh::shared
