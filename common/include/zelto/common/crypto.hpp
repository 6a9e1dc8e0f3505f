// Hashing, encoding and secure randomness on OpenSSL. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::common {

// `size` bytes as lower-case hexadecimal digits.
std::string to_hex(const unsigned char* data, std::size_t size);

// SHA-256 of the bytes of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// `count` bytes from the operating system's secure random source; throws zelto::Error on failure.
std::string random_bytes(std::size_t count);

// 32 lower-case hex digits of a fresh random version 4 UUID (no dashes).
std::string uuid4_hex();

// Standard base64 with padding, and its inverse (throws zelto::ValueError on bad input).
std::string base64_encode(std::string_view data);
std::string base64_decode(std::string_view text);

// URL-safe base64 without padding (the session token alphabet).
std::string base64url_nopad(std::string_view data);

// Frees the calling thread's share of the crypto library's state now rather than when the
// thread ends: a detached thread calls it last, so a process that ends right after has nothing
// of it left behind.
void release_thread_crypto_state();

// Compares two texts in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace zelto::common
