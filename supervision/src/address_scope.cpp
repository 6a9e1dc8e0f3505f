/*
 * Sorts an IP address into the kind of place it leads to: the public internet, this machine, a
 * local network, or an address that reaches no single host. IPv4 addresses are matched against an
 * ordered table of network prefixes, and the first match wins. IPv6 addresses are checked against
 * fixed byte patterns. IPv6 forms that embed an IPv4 address are sent back through the IPv4 table
 * with those four bytes.
 */
#include "address_scope.hpp"

#include <array>
#include <cstdint>

namespace zelto::supervision {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// One table entry: the network's first address as a host-order integer, its prefix length in bits,
// and the scope it gives.
struct Range4 {
  std::uint32_t network;
  int prefix;
  AddressScope scope;
};

// Packs four octets into host order, big octet first, so v4(10, 0, 0, 0) is 0x0A000000 and
// compares directly with address_v4::to_uint().
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// First match wins, so the narrower ranges inside wider ones come first.
constexpr std::array<Range4, 16> kRanges4 = {{
    {v4(255, 255, 255, 255), 32, AddressScope::MULTICAST},  // limited broadcast
    {v4(0, 0, 0, 0), 8, AddressScope::UNSPECIFIED},
    {v4(127, 0, 0, 0), 8, AddressScope::LOOPBACK},
    {v4(10, 0, 0, 0), 8, AddressScope::PRIVATE},
    {v4(172, 16, 0, 0), 12, AddressScope::PRIVATE},
    {v4(192, 168, 0, 0), 16, AddressScope::PRIVATE},
    {v4(100, 64, 0, 0), 10, AddressScope::PRIVATE},  // carrier-grade NAT, shared
    {v4(169, 254, 0, 0), 16, AddressScope::LINK_LOCAL},
    {v4(224, 0, 0, 0), 4, AddressScope::MULTICAST},
    {v4(240, 0, 0, 0), 4, AddressScope::RESERVED},
    {v4(192, 0, 0, 0), 24, AddressScope::RESERVED},
    {v4(192, 0, 2, 0), 24, AddressScope::RESERVED},   // documentation
    {v4(198, 18, 0, 0), 15, AddressScope::RESERVED},  // benchmarking
    {v4(198, 51, 100, 0), 24, AddressScope::RESERVED},
    {v4(203, 0, 113, 0), 24, AddressScope::RESERVED},
    {v4(192, 88, 99, 0), 24, AddressScope::RESERVED},  // former 6to4 relays
}};

AddressScope scope_of_v4(const address_v4& a) {
  const std::uint32_t n = a.to_uint();
  for (const auto& r : kRanges4) {
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((n & mask) == r.network) return r.scope;
  }
  // Anything no table entry claims is public.
  return AddressScope::PUBLIC;
}

// Reads four bytes starting at `at`; callers pass 2 or 12, which stay inside the 16 bytes.
address_v4 embedded_v4(const address_v6::bytes_type& b, std::size_t at) {
  return address_v4(address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// Compares only the leading bytes. The prefix must not be longer than 16.
bool starts_with(const address_v6::bytes_type& b, std::initializer_list<unsigned char> prefix) {
  std::size_t i = 0;
  for (unsigned char c : prefix) {
    if (b[i++] != c) return false;
  }
  return true;
}

AddressScope scope_of_v6(const address_v6& a) {
  const auto b = a.to_bytes();
  // The unspecified and loopback checks come before the twelve-zero-byte test below, because ::
  // and ::1 also begin with twelve zero bytes.
  if (a.is_unspecified()) return AddressScope::UNSPECIFIED;
  if (a.is_loopback()) return AddressScope::LOOPBACK;
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, deprecated but still routed by some
  // stacks to the IPv4 address)
  if (a.is_v4_mapped() || starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return scope_of_v4(embedded_v4(b, 12));
  }
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {  // 64:ff9b::/96
    return scope_of_v4(embedded_v4(b, 12));
  }
  if (starts_with(b, {0x20, 0x02})) return scope_of_v4(embedded_v4(b, 2));  // 2002::/16
  if (b[0] == 0xff) return AddressScope::MULTICAST;
  // fe80::/10 fixes the top two bits of the second byte as 10.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::LINK_LOCAL;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressScope::PRIVATE;      // site-local
  // The /7 prefix accepts both 0xfc and 0xfd as the first byte.
  if ((b[0] & 0xfe) == 0xfc) return AddressScope::PRIVATE;                      // unique local
  if (starts_with(b, {0x20, 0x01, 0x0d, 0xb8})) return AddressScope::RESERVED;  // documentation
  return AddressScope::PUBLIC;
}

}  // namespace

AddressScope scope_of(const boost::asio::ip::address& address) {
  return address.is_v4() ? scope_of_v4(address.to_v4()) : scope_of_v6(address.to_v6());
}

std::string_view to_string(AddressScope scope) {
  switch (scope) {
    case AddressScope::PUBLIC:
      return "public";
    case AddressScope::LOOPBACK:
      return "loopback";
    case AddressScope::PRIVATE:
      return "private";
    case AddressScope::LINK_LOCAL:
      return "link-local";
    case AddressScope::UNSPECIFIED:
      return "unspecified";
    case AddressScope::MULTICAST:
      return "multicast";
    case AddressScope::RESERVED:
      return "reserved";
  }
  // Reached only for a value outside the listed enumerators.
  return "reserved";
}

}  // namespace zelto::supervision
