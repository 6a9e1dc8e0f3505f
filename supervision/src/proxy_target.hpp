// The destinations agents name to the proxy: an absolute-form HTTP request target, a CONNECT
// or Host authority, and the URL a connection is judged by. Pure functions over text.
//
// A host is accepted only as a DNS name (letters, digits, "-", "_" and dots) or an IP literal,
// lower-cased, one trailing dot dropped, and an IPv4 address in any spelling the C library
// reads ("127.1", "0x7f000001") written as a dotted quad: what is judged is then exactly what
// is dialled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::supervision {

struct Authority {
  std::string host;  // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;
};

struct HttpTarget {
  Authority authority;
  std::string path;  // origin form: path and query, at least "/"
};

// "http://host[:port]/path?query" (scheme in any case); none for another scheme, user
// information, a bad host or port, or text that is not a URL.
std::optional<HttpTarget> parse_absolute_target(std::string_view target);

// "host", "host:port" or "[v6]:port"; a missing port takes `default_port`, and 0 there means
// the port is required.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port);

// The host in canonical form, or none when it is neither a DNS name nor an IP literal.
std::optional<std::string> canonical_host(std::string_view host);

// True when the host is an IPv4 or IPv6 literal.
bool is_ip_literal(std::string_view host);

// "host" or "[v6]" with ":port" unless it is the scheme's default.
std::string authority_text(const Authority& a, std::uint16_t default_port);

// The URL a connection is judged by: "http://host[:port]/path" for plain HTTP, and for a
// tunnel "https://host[:port]/" when its port is 443, else "tcp://host:port/".
std::string http_url(const HttpTarget& target);
std::string tunnel_url(const Authority& a);

}  // namespace zelto::supervision
