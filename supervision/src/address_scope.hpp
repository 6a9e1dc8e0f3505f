// Where an address leads: the public internet, or somewhere a proxy must not take an agent
// unless its policy names that address itself (this machine, its local networks, addresses
// that reach no single host).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>

namespace zelto::supervision {

enum class AddressScope {
  PUBLIC,
  LOOPBACK,     // 127.0.0.0/8, ::1: this machine, the console included
  PRIVATE,      // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10
  LINK_LOCAL,   // 169.254/16, fe80::/10
  UNSPECIFIED,  // 0.0.0.0/8, ::  (connecting to them reaches this machine)
  MULTICAST,    // 224/4, ff00::/8, 255.255.255.255
  RESERVED,     // 240/4, 192.0.0/24, 198.18/15 and the documentation ranges
};

// IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4) take the scope of
// the IPv4 address they carry.
AddressScope scope_of(const boost::asio::ip::address& address);

// "loopback", "private", "link-local", ... for messages.
std::string_view to_string(AddressScope scope);

}  // namespace zelto::supervision
