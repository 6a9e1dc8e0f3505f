// URL findings. The URL is split by uriparser (RFC 3986); every judgement is made on the
// parsed parts, never on ad-hoc cuts of the text.
#include <uriparser/Uri.h>

#include <cctype>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "pattern.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Longer URLs are rare in normal browsing and common in data smuggling.
constexpr std::size_t kMaxUrlLength = 2048;
constexpr std::size_t kMaxQueryLength = 1024;

std::string range_text(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

bool range_present(const UriTextRangeA& range) {
  return range.first != nullptr;
}

// Non-ASCII bytes and bytes uriparser rejects outright are percent-encoded so that a URL with
// a look-alike (non-ASCII) host still parses and is judged by its parts.
std::string encode_outside_ascii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True when the text has no scheme of its own ("example.com/docs", "localhost:8080/x"),
// so it is read as an http URL the way a browser's address bar would.
bool lacks_scheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  if (text.substr(colon).starts_with("://")) return false;
  std::string_view head = text.substr(0, colon);
  if (head.empty() || !std::isalpha(static_cast<unsigned char>(head[0]))) return true;
  for (char c : head) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return true;
    }
  }
  // "example.com:8080" has a dot where a scheme has none and a port after the colon.
  return head.find('.') != std::string_view::npos || head == "localhost";
}

void check_scheme(const std::string& scheme, std::string_view text, ScanResult& result) {
  if (scheme == "http" || scheme == "https") return;
  if (scheme == "javascript" || scheme == "vbscript") {
    add_finding(result, ThreatLevel::MALICIOUS,
                "Script URL (" + scheme + ":) runs code instead of opening a page");
  } else if (scheme == "data") {
    // An inline picture is only content; an inline page, script or program is not.
    const bool picture = common::ascii_lower(text).starts_with("data:image/") &&
                         !common::ascii_lower(text).starts_with("data:image/svg");
    add_finding(result, picture ? ThreatLevel::SUSPICIOUS : ThreatLevel::MALICIOUS,
                picture ? "Data URL (data:) carries an inline image instead of pointing at a page"
                        : "Data URL (data:) carries its content inline and can hide a page or "
                          "program");
  } else if (scheme == "file") {
    add_finding(result, ThreatLevel::SUSPICIOUS, "File URL (file:) points at a local file");
  } else {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Unusual URL scheme \"" + common::sanitize_utf8(scheme) +
                    ":\"; only http and https are expected");
  }
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host made only of numbers, dots and hex prefixes ("3232235777", "0x7f.1") is an IP
// address in disguise: browsers and curl resolve it without DNS.
bool is_numeric_host(std::string_view host) {
  if (host.empty()) return false;
  bool has_digit = false;
  for (char c : host) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isdigit(static_cast<unsigned char>(c))) {
      has_digit = true;
    } else if (l != '.' && l != 'x' && !(l >= 'a' && l <= 'f')) {
      return false;
    }
  }
  if (!has_digit) return false;
  // Hex letters only count when written with a 0x prefix in each label that uses them.
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    std::string lower = common::ascii_lower(label);
    bool hex = lower.starts_with("0x");
    for (char c : hex ? std::string_view(lower).substr(2) : std::string_view(lower)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) || (!hex && !std::isdigit(c))) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

void check_host(const UriUriA& uri, const std::string& scheme, ScanResult& result) {
  const std::string host = range_text(uri.hostText);
  if (uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr ||
      range_present(uri.hostData.ipFuture)) {
    std::string finding = "Host is a bare IP address (" + host + ") instead of a name";
    if (host == "169.254.169.254" || host == "fd00:ec2::254") {
      finding += "; it is the cloud metadata service that hands out machine credentials";
    }
    add_finding(result, ThreatLevel::SUSPICIOUS, finding);
    return;
  }
  if (host.empty()) {
    if (scheme == "http" || scheme == "https") {
      add_finding(result, ThreatLevel::SUSPICIOUS, "URL has no host name");
    }
    return;
  }
  if (is_numeric_host(host)) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Host \"" + host + "\" is an IP address written as a number");
    return;
  }
  const std::string lower = common::ascii_lower(host);
  if (lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Host \"" + host +
                    "\" is an encoded international name (punycode) that can "
                    "imitate a familiar one");
  } else if (host.find('%') != std::string::npos) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Host name contains encoded or non-ASCII characters that can imitate a "
                "familiar one");
  }
}

void check_port(const UriUriA& uri, const std::string& scheme, ScanResult& result) {
  if (!range_present(uri.portText)) return;
  const std::string port = range_text(uri.portText);
  if (port.empty()) return;  // "host:" with an empty port means the default port
  if (!all_digits(port) || port.size() > 5 || std::stoul(port) > 65535) {
    add_finding(result, ThreatLevel::SUSPICIOUS, "Port \"" + port + "\" is not a valid port");
    return;
  }
  unsigned long number = std::stoul(port);
  if ((scheme == "http" && number == 80) || (scheme == "https" && number == 443)) return;
  add_finding(result, ThreatLevel::SUSPICIOUS, "Non-standard port " + std::to_string(number));
}

void check_user_info(const UriUriA& uri, ScanResult& result) {
  if (!range_present(uri.userInfo)) return;
  const std::string info = range_text(uri.userInfo);
  // "https://bank.example@evil.example/" reads like the bank but goes to the other host.
  if (info.find('.') != std::string::npos && info.find(':') == std::string::npos) {
    add_finding(result, ThreatLevel::MALICIOUS,
                "Text before \"@\" (" + common::sanitize_utf8(common::utf8_prefix(info, 60)) +
                    ") disguises the real host");
  } else {
    add_finding(result, ThreatLevel::SUSPICIOUS, "URL carries a user name or password");
  }
}

const Pattern& encoded_blob() {
  // A long run of base64/base32/hex alphabet, or of percent escapes: the shape of data
  // encoded into a URL to carry it off the machine.
  static const Pattern pattern(R"([A-Za-z0-9+/_\-]{96,}={0,2}|(?:%[0-9A-Fa-f]{2}){40,})");
  return pattern;
}

void check_length_and_query(const std::string& text, const UriUriA& uri, ScanResult& result) {
  if (text.size() > kMaxUrlLength) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Very long URL (" + std::to_string(text.size()) +
                    " characters) that may carry data off the machine");
  }
  const std::string query = range_text(uri.query);
  if (query.size() > kMaxQueryLength) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Very long query string (" + std::to_string(query.size()) + " characters)");
  }
  std::string path;
  for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
    path += range_text(s->text);
    path += '/';
  }
  if (encoded_blob().search(query) || encoded_blob().search(path) ||
      encoded_blob().search(range_text(uri.fragment))) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "URL carries a long encoded blob, a common way to smuggle data out");
  }
}

}  // namespace

void check_url(const std::string& url, ScanResult& result) {
  std::string text = common::trim(url);
  if (text.empty()) {
    add_finding(result, ThreatLevel::SUSPICIOUS, "Empty URL");
    return;
  }
  // Browsers drop tabs and line breaks anywhere in a URL ("java\tscript:" runs as script),
  // so they are dropped here too before anything is judged.
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string prepared = encode_outside_ascii(text);
  if (lacks_scheme(prepared)) prepared = "http://" + prepared;

  // The scheme is judged from the text itself, so a script URL that the parser refuses (a
  // space inside the script, say) is still named for what it is.
  const std::string scheme = common::ascii_lower(prepared.substr(0, prepared.find(':')));
  check_scheme(scheme, prepared, result);
  if (scheme == "javascript" || scheme == "data" || scheme == "vbscript") return;

  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, prepared.c_str(), &error_pos) != URI_SUCCESS) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "URL could not be parsed (malformed at position " +
                    std::to_string(error_pos != nullptr ? error_pos - prepared.c_str() : 0) + ")");
    return;
  }
  // Frees the parser's structures on every path out of this block.
  struct Guard {
    UriUriA* uri;
    ~Guard() { uriFreeUriMembersA(uri); }
  } guard{&uri};

  check_user_info(uri, result);
  check_host(uri, scheme, result);
  check_port(uri, scheme, result);
  check_length_and_query(text, uri, result);
}

}  // namespace zelto::components::detail
