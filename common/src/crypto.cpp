/*
 * Thin wrappers over OpenSSL for hex digests, random bytes and UUIDs, base64 forms and equal-time
 * comparison. to_hex turns raw bytes into text for sha256_hex and uuid4_hex, uuid4_hex draws on
 * random_bytes, and base64url_nopad rewrites what base64_encode returns. The only shared data is
 * the constant digit table.
 */
#include "zelto/common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "zelto/common/errors.hpp"

namespace zelto::common {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A zero count returns the empty string without touching the random source.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw Error("secure random source failed");
  }
  return out;
}

std::string uuid4_hex() {
  std::string bytes = random_bytes(16);
  // Byte 6 gets top nibble 4 and byte 8 gets top bits 10, so 0xFF becomes 0x4F and 0xBF
  // respectively; the other 122 of the 128 bits stay random.
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_encode(std::string_view data) {
  // Four characters per started group of three bytes: 5 bytes need 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw ValueError("invalid base64 text (length not a multiple of 4)");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw ValueError("invalid base64 text");
  // A 4-character text ending in "==" yields 3 bytes here, and the two checks below cut it to 1.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::string base64url_nopad(std::string_view data) {
  std::string out = base64_encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Lengths are compared openly and only the contents in constant time; two empty texts are equal
  // without a call.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

}  // namespace zelto::common
