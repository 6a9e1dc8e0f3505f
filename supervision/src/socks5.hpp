// The two messages a SOCKS5 client sends before its data (RFC 1928), read from the bytes
// received so far, and the replies. Only "no authentication" and CONNECT are served; host
// names are kept as names so the proxy judges and resolves them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::supervision::socks5 {

enum class Parse { INCOMPLETE, INVALID, COMPLETE };

// Reply codes used here.
inline constexpr unsigned char kSucceeded = 0x00;
inline constexpr unsigned char kGeneralFailure = 0x01;
inline constexpr unsigned char kNotAllowed = 0x02;  // "connection not allowed by ruleset"
inline constexpr unsigned char kNetworkUnreachable = 0x03;
inline constexpr unsigned char kHostUnreachable = 0x04;
inline constexpr unsigned char kConnectionRefused = 0x05;
inline constexpr unsigned char kTtlExpired = 0x06;
inline constexpr unsigned char kCommandNotSupported = 0x07;
inline constexpr unsigned char kAddressNotSupported = 0x08;

struct Greeting {
  Parse parse = Parse::INCOMPLETE;
  bool no_authentication = false;  // the client offers method 0
  std::size_t size = 0;            // bytes the greeting took
};
Greeting read_greeting(std::string_view bytes);

// The method choice: 0 when the client offered no authentication, else 0xFF (none
// acceptable).
std::string method_reply(bool accepted);

struct Request {
  Parse parse = Parse::INCOMPLETE;
  unsigned char command = 0;  // 1 CONNECT, 2 BIND, 3 UDP ASSOCIATE
  bool name = false;          // the host was given as a name, not an address
  std::string host;           // the name, or the address in text form (IPv6 without brackets)
  std::uint16_t port = 0;
  std::size_t size = 0;                   // bytes the request took
  unsigned char error = kGeneralFailure;  // the reply code for an INVALID request
};
Request read_request(std::string_view bytes);

// A reply with `code`; the bound address is given as 0.0.0.0:0 (clients do not use it for
// CONNECT).
std::string reply(unsigned char code);

}  // namespace zelto::supervision::socks5
