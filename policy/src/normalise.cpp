#include "zelto/policy/normalise.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "zelto/common/text.hpp"

namespace zelto::policy {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when s[i] is "%" followed by two hexadecimal digits.
bool is_hex_escape(std::string_view s, std::size_t i) {
  return s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_hex_escape(s, i)) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Characters a URI authority may hold as they are; everything else is percent-encoded before
// the parser sees it, so that no character can end the host early or stop the parse.
bool authority_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

std::string encoded_authority(std::string_view authority) {
  // Only the last "@" separates user information from the host (as browsers and curl read
  // it); earlier ones belong to the user information.
  const std::size_t last_at = authority.rfind('@');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(authority.size() * 3);
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (authority_char(c) || (c == '@' && i == last_at) || is_hex_escape(authority, i)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool valid_reg_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

bool valid_ip6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string text_of(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

struct Authority {
  std::string host;  // as parsed, still percent-encoded; IPv6 with brackets
  std::string port;  // digits, possibly empty
  bool has_port = false;
  bool parsed = false;
};

// An authority of letters, digits, ".", "-" and "_" only is a host name as it stands: the
// parser would return it unchanged, so it is taken directly (most addresses agents print).
bool plain_host(std::string_view raw) {
  if (raw.empty()) return false;
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// True when `raw` holds one or more digits after position `colon`, and nothing else.
bool digits_after(std::string_view raw, std::size_t colon) {
  return colon != std::string_view::npos && colon + 1 < raw.size() &&
         std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(colon) + 1, raw.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Authority parse_authority(std::string_view raw) {
  Authority a;
  const std::string text = "//" + encoded_authority(raw);
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS) {
    // Unparseable (a bad port, stray brackets): the text after the last "@" stands for the host
    // so it can be reported, and it is never valid.
    const std::size_t at = raw.rfind('@');
    a.host = std::string(at == std::string_view::npos ? raw : raw.substr(at + 1));
    return a;
  }
  a.parsed = true;
  a.host = text_of(uri.hostText);
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr) {
    a.host = "[" + a.host + "]";
  }
  if (uri.portText.first != nullptr) {
    a.has_port = true;
    a.port = text_of(uri.portText);
  }
  uriFreeUriMembersA(&uri);
  return a;
}

bool has_scheme(std::string_view target, std::size_t& scheme_end) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by "://".
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  std::size_t i = 1;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  scheme_end = i;
  return true;
}

}  // namespace

namespace {

// Appends the canonical form of the host `raw` to `out` and says whether it is valid.
bool append_host(std::string_view raw, std::string& out) {
  // Escapes first: an encoded ideographic full stop is a full stop too.
  std::string decoded;
  if (raw.find('%') != std::string_view::npos) {
    decoded = percent_decoded(raw);
    raw = decoded;
  }
  const std::size_t start = out.size();
  // Lower case in place; the full stops beyond ASCII are rare enough to be read again for.
  out.append(raw);
  bool beyond_ascii = false;
  for (std::size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      beyond_ascii = true;
    }
  }
  if (beyond_ascii) {
    out.resize(start);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if ((c == '\xe3' || c == '\xef') && i + 2 < raw.size()) {
        const std::string_view three = raw.substr(i, 3);
        if (three == "\xe3\x80\x82" || three == "\xef\xbc\x8e" || three == "\xef\xbd\xa1") {
          out += '.';
          i += 2;
          continue;
        }
      }
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (out.size() > start && out.back() == '.') out.pop_back();
  const std::string_view host(out.data() + start, out.size() - start);
  if (host.starts_with('[')) {
    if (!valid_ip6_literal(host)) return false;
    // An IPv4 address inside IPv6 ("[::ffff:8.8.8.8]") is dialled as that IPv4 address.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      char dotted[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], dotted, sizeof dotted);
      out.resize(start);
      out += dotted;
    }
    return true;
  }
  if (std::optional<std::string> address = numeric_ipv4_host(host)) {
    if (address->empty()) return false;  // kept as written, to be reported
    out.resize(start);
    out += *address;
    return true;
  }
  return valid_reg_name(host);
}

// Writes the canonical form of the network target into `text` (replacing what it held) and
// says where the host lies in it and whether the host is valid.
void write_net_target(std::string_view target, std::string& text, std::size_t& host_begin,
                      std::size_t& host_end, bool& valid) {
  text.clear();
  std::size_t scheme_end = 0;
  std::size_t authority_start = 0;
  if (has_scheme(target, scheme_end)) {
    text.append(target.substr(0, scheme_end));
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    text += "://";
    authority_start = scheme_end + 3;
  } else if (target.starts_with("//")) {
    authority_start = 2;
  }
  // A plain loop: find_first_of looks each character up in the set with a call of its own.
  std::size_t authority_end = authority_start;
  while (authority_end < target.size()) {
    const char c = target[authority_end];
    if (c == '/' || c == '?' || c == '#' || c == '\\') break;
    ++authority_end;
  }
  const std::string_view raw = target.substr(authority_start, authority_end - authority_start);
  host_begin = text.size();
  // A plain host with a port of digits ("api.example.com:8443") is split as the parser
  // would split it.
  const std::size_t colon = raw.rfind(':');
  if (plain_host(raw)) {
    valid = append_host(raw, text);
    host_end = text.size();
  } else if (digits_after(raw, colon) && plain_host(raw.substr(0, colon))) {
    valid = append_host(raw.substr(0, colon), text);
    host_end = text.size();
    text += raw.substr(colon);
  } else {
    const Authority a = parse_authority(raw);
    valid = append_host(a.host, text) && a.parsed;
    host_end = text.size();
    if (a.has_port) {
      text += ':';
      text += a.port;
    }
  }
  // A backslash that ends the host is written as the "/" a browser reads it as: rules match
  // the host up to one of "/?#", and a backslash left in place would let "evil.com\x" slip
  // past a rule for evil.com, or "evil.com\@a.example.com" pass for a subdomain of
  // example.com.
  if (authority_end < target.size() && target[authority_end] == '\\') {
    text += '/';
    text += target.substr(authority_end + 1);
  } else {
    text += target.substr(authority_end);
  }
}

// True when normalise_path would return `path` unchanged: no empty segment but a final one
// (a trailing "/"), and no "." or ".." segment.
bool canonical_path(std::string_view path) {
  if (path.empty()) return true;
  std::size_t start = path.front() == '/' ? 1 : 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> numeric_ipv4_host(std::string_view host) {
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  const auto digits = [](std::string_view s, bool hex) {
    return std::all_of(s.begin(), s.end(), [hex](char c) {
      return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
  };
  const bool number =
      (!last.empty() && digits(last, false)) ||
      ((last.starts_with("0x") || last.starts_with("0X")) && digits(last.substr(2), true));
  if (!number) return std::nullopt;
  // Read by the same C library call the resolver uses for numeric names, so the address
  // judged is the address dialled.
  const std::string text(host);
  in_addr address{};
  if (text.find_first_of(" \t\n\v\f\r") != std::string::npos ||
      ::inet_aton(text.c_str(), &address) == 0) {
    return std::string();
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return std::string(dotted);
}

std::string normalise_host(std::string_view raw, bool& valid) {
  std::string host;
  host.reserve(raw.size());
  valid = append_host(raw, host);
  return host;
}

NetTarget normalise_net_target(std::string_view target) {
  NetTarget out;
  out.text.reserve(target.size() + 1);
  normalise_net_target(target, out);
  return out;
}

void normalise_net_target(std::string_view target, NetTarget& out) {
  std::size_t host_begin = 0;
  std::size_t host_end = 0;
  write_net_target(target, out.text, host_begin, host_end, out.host_valid);
  out.host.assign(out.text, host_begin, host_end - host_begin);
}

std::string normalise_path(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool dir_ending = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    dir_ending = part.empty() || part == "." || part == "..";
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (parts.empty()) return absolute ? "/" : ".";
  if (dir_ending) out += '/';
  return out;
}

MatchTarget target_for_matching(SyscallCategory category, std::string_view target) {
  MatchTarget out;
  target_for_matching(category, target, out);
  return out;
}

void target_for_matching(SyscallCategory category, std::string_view target, MatchTarget& out) {
  switch (category) {
    case SyscallCategory::NET_CONNECT:
    case SyscallCategory::NET_DNS: {
      std::size_t host_begin = 0;
      std::size_t host_end = 0;
      write_net_target(target, out.text, host_begin, host_end, out.allow_permitted);
      return;
    }
    case SyscallCategory::FILE_READ:
    case SyscallCategory::FILE_WRITE:
    case SyscallCategory::FILE_DELETE:
      if (canonical_path(target)) {
        out.text.assign(target);
      } else {
        out.text = normalise_path(target);
      }
      out.allow_permitted = true;
      return;
    default:
      out.text.assign(target);
      out.allow_permitted = true;
      return;
  }
}

}  // namespace zelto::policy
