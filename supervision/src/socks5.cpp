/*
 * Parses the SOCKS5 greeting and request from a buffer that may hold only part of them, and builds
 * the two fixed-length replies. Each reader returns INCOMPLETE while bytes are missing, INVALID
 * once the bytes seen rule the message out, and COMPLETE with a size telling the caller how many
 * bytes belong to the message before the next one starts.
 */
#include "socks5.hpp"

#include <arpa/inet.h>

namespace zelto::supervision::socks5 {

namespace {

constexpr unsigned char kVersion = 5;
constexpr unsigned char kAddressV4 = 1;
constexpr unsigned char kAddressName = 3;
constexpr unsigned char kAddressV6 = 4;

unsigned char at(std::string_view b, std::size_t i) {
  return static_cast<unsigned char>(b[i]);
}

}  // namespace

Greeting read_greeting(std::string_view bytes) {
  Greeting g;
  if (bytes.size() < 2) return g;
  // A zero method count is INVALID rather than incomplete, since no method could ever be chosen.
  if (at(bytes, 0) != kVersion || at(bytes, 1) == 0) {
    g.parse = Parse::INVALID;
    return g;
  }
  // For example, bytes 05 02 01 00 give two methods, so the greeting needs four bytes, and the 0
  // at index 3 sets no_authentication.
  const std::size_t methods = at(bytes, 1);
  if (bytes.size() < 2 + methods) return g;
  for (std::size_t i = 0; i < methods; ++i) {
    if (at(bytes, 2 + i) == 0) g.no_authentication = true;
  }
  g.parse = Parse::COMPLETE;
  g.size = 2 + methods;
  return g;
}

std::string method_reply(bool accepted) {
  return std::string{static_cast<char>(kVersion), static_cast<char>(accepted ? 0x00 : 0xFF)};
}

Request read_request(std::string_view bytes) {
  Request r;
  if (bytes.size() < 5) return r;
  if (at(bytes, 0) != kVersion || at(bytes, 2) != 0) {
    r.parse = Parse::INVALID;
    return r;
  }
  r.command = at(bytes, 1);
  std::size_t address_end = 0;
  switch (at(bytes, 3)) {
    case kAddressV4:
      address_end = 4 + 4;
      break;
    case kAddressV6:
      address_end = 4 + 16;
      break;
    case kAddressName:
      // A name is one length byte and then that many bytes, so "example.com" (11 bytes) ends at 5
      // + 11 = 16 and the port is read from bytes 16 and 17.
      address_end = 5 + at(bytes, 4);
      if (at(bytes, 4) == 0) {
        r.parse = Parse::INVALID;
        r.error = kHostUnreachable;
        return r;
      }
      break;
    default:
      r.parse = Parse::INVALID;
      r.error = kAddressNotSupported;
      return r;
  }
  // The port's two bytes must also be present before anything is filled in.
  if (bytes.size() < address_end + 2) return r;
  char text[INET6_ADDRSTRLEN] = {};
  switch (at(bytes, 3)) {
    case kAddressV4:
      ::inet_ntop(AF_INET, bytes.data() + 4, text, sizeof text);
      r.host = text;
      break;
    case kAddressV6:
      ::inet_ntop(AF_INET6, bytes.data() + 4, text, sizeof text);
      r.host = text;
      break;
    default:
      r.name = true;
      r.host = std::string(bytes.substr(5, at(bytes, 4)));
      break;
  }
  // The port is big-endian: 0x01 0xBB gives 443.
  r.port = static_cast<std::uint16_t>((at(bytes, address_end) << 8) | at(bytes, address_end + 1));
  r.size = address_end + 2;
  r.parse = Parse::COMPLETE;
  return r;
}

std::string reply(unsigned char code) {
  return std::string{static_cast<char>(kVersion),
                     static_cast<char>(code),
                     0,
                     static_cast<char>(kAddressV4),
                     0,
                     0,
                     0,
                     0,
                     0,
                     0};
}

}  // namespace zelto::supervision::socks5
