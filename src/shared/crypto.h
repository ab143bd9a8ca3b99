#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace quillmesh::shared {

// Call first in main, before anything uses OpenSSL. Its state then lasts until the process ends
// instead of being freed at exit, when threads that nobody joins (GStreamer's pool) may still be
// using it.
void initializeCrypto();

// The 32 raw bytes of the digest.
std::string sha256(std::string_view data);
using Sha256Digest = std::array<char, 32>;
// The same without an allocation, for a digest taken often.
Sha256Digest sha256Digest(std::string_view data);

// The 32 raw bytes of the HMAC-SHA256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);

// Compares secrets in a time that reveals neither their content nor where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);
// The same for secrets given as their sha256(), so that a secret compared often is hashed once.
bool constantTimeEqualDigests(const Sha256Digest& a, const Sha256Digest& b);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
// Either letter case; none for an odd length or any other character.
std::optional<std::string> hexDecode(std::string_view text);

// The standard alphabet with padding.
std::string base64Encode(std::string_view data);
// Takes nothing else, not even blanks. The error names a position, never the text.
Result<std::string> base64Decode(std::string_view text);
// The same in place, for large texts, but skipping line feeds and carriage returns. On failure
// `text` holds no meaningful value.
Result<> base64DecodeInPlace(std::string& text);

// From the cryptographic random source.
Result<std::string> randomBytes(std::size_t count);

// The size of an Ed25519 seed and of a public key. Keys and signatures are raw bytes.
inline constexpr std::size_t kEd25519KeyBytes = 32;

Result<std::string> ed25519PublicKey(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace quillmesh::shared
