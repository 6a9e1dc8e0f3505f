/*
 * Parses the destinations an agent names to the proxy, and writes them back as the URL a
 * connection is judged by. parse_absolute_target and parse_authority both pass their host through
 * canonical_host, so every Authority either one returns holds a lower-cased name or a single
 * spelling of an IP literal. authority_text, http_url and tunnel_url rebuild text from such an
 * Authority, bracketing IPv6 hosts and leaving out a scheme's default port. Every function is
 * pure, with no state kept between calls.
 */
#include "proxy_target.hpp"

#include <uriparser/Uri.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "zelto/policy/normalise.hpp"

namespace zelto::supervision {

namespace {

// A part with a null pointer yields an empty view, so a part the URL lacks reads as empty text.
std::string_view range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x". Empty text fails as
  // well. Port 0 and anything above 65535 are refused.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::optional<std::string> canonical_host(std::string_view host) {
  std::string h;
  h.reserve(host.size());
  for (char c : host) h += lower(c);
  // Only one trailing dot is dropped: "a.com.." becomes "a.com." and is then refused by the dot
  // checks below.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253) return std::nullopt;
  if (h.find(':') != std::string::npos) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v6(h, ec);
    // A zone-scoped literal such as "fe80::1%eth0" carries a scope id and is refused.
    if (ec || a.scope_id() != 0) return std::nullopt;
    // "::ffff:8.8.8.8" reaches 8.8.8.8: judged and dialled as that address.
    if (a.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a).to_string();
    }
    return a.to_string();
  }
  // Only names without a colon reach here, so IPv6 text is never checked against the name
  // characters.
  for (char c : h) {
    if (!name_char(c)) return std::nullopt;
  }
  if (h.front() == '.' || h.back() == '.' || h.find("..") != std::string::npos) {
    return std::nullopt;
  }
  // "2852039166" is dialled as 169.254.169.254: it is judged and dialled in that form.
  if (std::optional<std::string> address = policy::numeric_ipv4_host(h)) {
    // A present but empty answer is taken as a refusal of the host.
    if (address->empty()) return std::nullopt;
    return *address;
  }
  return h;
}

std::optional<HttpTarget> parse_absolute_target(std::string_view target) {
  UriUriA uri;
  const char* error = nullptr;
  // The whole target must parse: read as a C string, a NUL would end the URL that is checked
  // while the path below is taken from all of it.
  if (uriParseSingleUriExA(&uri, target.data(), target.data() + target.size(), &error) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } free_uri{&uri};
  std::string scheme;
  for (char c : range(uri.scheme)) scheme += lower(c);
  if (scheme != "http" || range(uri.userInfo).size() > 0 || uri.userInfo.first != nullptr) {
    return std::nullopt;
  }
  HttpTarget t;
  const auto host = canonical_host(range(uri.hostText));
  if (!host) return std::nullopt;
  t.authority.host = *host;
  if (uri.portText.first != nullptr) {
    const auto port = parse_port(range(uri.portText));
    if (!port) return std::nullopt;
    t.authority.port = *port;
  } else {
    t.authority.port = 80;
  }
  // The path and query as written: everything after the authority, without the fragment.
  std::string_view rest = target.substr(target.find("//") + 2);
  const std::size_t path_start = rest.find_first_of("/?");
  t.path = path_start == std::string_view::npos ? "" : std::string(rest.substr(path_start));
  if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.erase(hash);
  if (t.path.empty() || t.path.front() == '?') t.path.insert(0, "/");
  return t;
}

std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  std::string_view host = text;
  std::string_view port_text;
  // For example, "[::1]:8080" gives host "::1" and port text "8080". Bracketed text without a
  // colon, such as "[a.com]", is refused.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      // For example, "::1" unbracketed has two colons, so it is refused rather than split at its
      // last one.
      if (text.find(':') != colon) return std::nullopt;  // an IPv6 literal needs brackets
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
    }
  }
  Authority a;
  const auto canonical = canonical_host(host);
  if (!canonical) return std::nullopt;
  a.host = *canonical;
  if (port_text.empty()) {
    // The check on the last character refuses "host:" and "[::1]:", whose port is written but
    // empty. Empty text never gets here, because canonical_host refuses an empty host.
    if (default_port == 0 || text.back() == ':') return std::nullopt;
    a.port = default_port;
  } else {
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    a.port = *port;
  }
  return a;
}

std::string authority_text(const Authority& a, std::uint16_t default_port) {
  // Only an IPv6 literal holds a colon after canonical_host, so only it is bracketed.
  std::string out = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  if (a.port != default_port) out += ":" + std::to_string(a.port);
  return out;
}

std::string http_url(const HttpTarget& target) {
  return "http://" + authority_text(target.authority, 80) + target.path;
}

std::string tunnel_url(const Authority& a) {
  if (a.port == 443) return "https://" + authority_text(a, 443) + "/";
  return "tcp://" + authority_text(a, 0) + "/";
}

}  // namespace zelto::supervision
