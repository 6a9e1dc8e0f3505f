// URL findings. The URL is split by uriparser (RFC 3986); every judgement is made on the
// parsed parts, never on ad-hoc cuts of the text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <libpsl.h>
#include <pcre2.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "zelto/common/errors.hpp"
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
  check_encoded_blobs({query, path, range_text(uri.fragment)}, result);
}

}  // namespace

const common::Regex& encoded_blob() {
  // A long run of base64/base32/hex alphabet, or of percent escapes: the shape of data
  // encoded into a URL to carry it off the machine. Any bytes may be searched: invalid UTF-8
  // simply never matches.
  static const common::Regex pattern(R"([A-Za-z0-9+/_\-]{96,}={0,2}|(?:%[0-9A-Fa-f]{2}){40,})",
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF);
  return pattern;
}

void check_encoded_blobs(const std::vector<std::string>& parts, ScanResult& result,
                         const common::Regex& blob) {
  bool unfinished = false;
  for (const auto& part : parts) {
    try {
      if (blob.contains(part)) {
        add_finding(result, ThreatLevel::SUSPICIOUS,
                    "URL carries a long encoded blob, a common way to smuggle data out");
        return;
      }
    } catch (const RegexError&) {
      unfinished = true;  // a part that could not be searched to the end is not clean
    }
  }
  if (unfinished) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "URL could not be checked to the end for encoded data (too complex to search)");
  }
}

namespace {

// The public suffix list: the newest of the library's built-in copy and the system's. Read
// once, then only read from.
const psl_ctx_t* suffix_list() {
  static const std::unique_ptr<psl_ctx_t, decltype(&psl_free)> list(psl_latest(nullptr), &psl_free);
  return list != nullptr ? list.get() : psl_builtin();
}

// The registered domain of `host` ("account-verify.xyz" for "paypal.com.x.account-verify.xyz");
// the host itself when it has none (a bare suffix, a single label, an address).
std::string registered_domain(const std::string& host) {
  const psl_ctx_t* list = suffix_list();
  const char* domain = list != nullptr ? psl_registrable_domain(list, host.c_str()) : nullptr;
  return domain != nullptr ? std::string(domain) : host;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Brands that phishing pages imitate most.
constexpr std::array<std::string_view, 52> kBrands = {"paypal",
                                                      "apple",
                                                      "icloud",
                                                      "microsoft",
                                                      "office365",
                                                      "outlook",
                                                      "onedrive",
                                                      "google",
                                                      "gmail",
                                                      "amazon",
                                                      "facebook",
                                                      "instagram",
                                                      "whatsapp",
                                                      "netflix",
                                                      "linkedin",
                                                      "twitter",
                                                      "dropbox",
                                                      "docusign",
                                                      "adobe",
                                                      "yahoo",
                                                      "ebay",
                                                      "chase",
                                                      "wellsfargo",
                                                      "bankofamerica",
                                                      "citibank",
                                                      "hsbc",
                                                      "barclays",
                                                      "santander",
                                                      "americanexpress",
                                                      "amex",
                                                      "mastercard",
                                                      "coinbase",
                                                      "binance",
                                                      "kraken",
                                                      "metamask",
                                                      "blockchain",
                                                      "github",
                                                      "steamcommunity",
                                                      "dhl",
                                                      "fedex",
                                                      "usps",
                                                      "spotify",
                                                      "roblox",
                                                      "discord",
                                                      "telegram",
                                                      "tiktok",
                                                      "walmart",
                                                      "airbnb",
                                                      "verizon",
                                                      "xfinity",
                                                      "office",
                                                      "microsoftonline"};

// Words phishing hosts use to look official.
constexpr std::array<std::string_view, 22> kLureWords = {
    "login",   "signin",  "secure",   "security", "verify",   "verification", "account", "accounts",
    "update",  "support", "auth",     "wallet",   "billing",  "confirm",      "webscr",  "password",
    "recover", "unlock",  "validate", "alert",    "customer", "service"};

// Top-level domains given away free or for cents, where abuse outweighs everything else.
constexpr std::array<std::string_view, 36> kRiskyTlds = {
    "zip",    "mov",        "tk",       "ml",     "ga",   "cf",   "gq",      "icu",
    "cyou",   "sbs",        "cam",      "click",  "loan", "men",  "date",    "faith",
    "racing", "review",     "download", "stream", "gdn",  "bid",  "win",     "party",
    "trade",  "accountant", "cricket",  "webcam", "kim",  "work", "country", "science",
    "rest",   "monster",    "buzz",     "quest"};

// Cheap top-level domains with many honest sites: risky only on a host dressed up as a login.
constexpr std::array<std::string_view, 10> kCheapTlds = {
    "xyz", "top", "online", "site", "shop", "club", "info", "live", "support", "app"};

constexpr std::array<std::string_view, 26> kShorteners = {
    "bit.ly",  "bitly.com",  "tinyurl.com", "t.co",        "goo.gl",    "ow.ly",  "is.gd",
    "buff.ly", "rebrand.ly", "cutt.ly",     "shorturl.at", "tiny.cc",   "rb.gy",  "bl.ink",
    "t.ly",    "s.id",       "v.gd",        "lnkd.in",     "shorte.st", "adf.ly", "qrco.de",
    "x.co",    "clck.ru",    "u.to",        "tiny.one",    "soo.gd"};

// Query parameters that tell a site where to send the visitor next. (OAuth's redirect_uri is
// checked against the client's registration by the site, so it is not one of them.)
constexpr std::array<std::string_view, 27> kRedirectParameters = {
    "url",    "redirect",   "redirect_url", "redirecturl", "redirect_to", "redirectto",
    "return", "return_url", "returnurl",    "return_to",   "returnto",    "next",
    "goto",   "dest",       "destination",  "target",      "continue",    "forward",
    "out",    "to",         "link",         "u",           "r",           "rurl",
    "go",     "jump",       "redir"};

struct Extension {
  std::string_view suffix;
  std::string_view kind;
};
constexpr std::array<Extension, 27> kRunnableExtensions = {{
    {".exe", "a Windows program"},
    {".msi", "a Windows installer"},
    {".scr", "a Windows screen saver program"},
    {".bat", "a Windows batch script"},
    {".cmd", "a Windows batch script"},
    {".pif", "a Windows program"},
    {".com", "a DOS program"},
    {".vbs", "a Visual Basic script"},
    {".vbe", "an encoded Visual Basic script"},
    {".jse", "an encoded JScript file"},
    {".wsf", "a Windows script"},
    {".wsh", "a Windows script"},
    {".hta", "an HTML application (runs with full rights)"},
    {".ps1", "a PowerShell script"},
    {".psm1", "a PowerShell module"},
    {".jar", "a Java program"},
    {".apk", "an Android app"},
    {".sh", "a shell script"},
    {".bash", "a shell script"},
    {".bin", "a binary program"},
    {".run", "a self-running installer"},
    {".elf", "a Linux program"},
    {".appimage", "a Linux program"},
    {".lnk", "a Windows shortcut"},
    {".dll", "a Windows library"},
    {".cpl", "a Control Panel program"},
    {".reg", "a Windows registry change"},
}};

bool listed_in(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool has_lure_word(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    for (const std::string& token : split(label, '-')) {
      if (listed(kLureWords, token)) return true;
    }
  }
  return false;
}

void check_domain(const std::string& host, ScanResult& result) {
  const std::string lower = common::ascii_lower(host);
  const std::vector<std::string> labels = split(lower, '.');
  for (const std::string& label : labels) {
    if (label.size() > 63) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  "Host name label of " + std::to_string(label.size()) +
                      " characters (names allow 63): a disguise or data smuggled in the name");
      break;
    }
  }
  const std::string domain = registered_domain(lower);
  const std::string tld = labels.back();
  if (listed(kShorteners, domain)) return;  // judged with the path in check_path
  if (listed(kRiskyTlds, tld)) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Top-level domain \"." + tld + "\" is mostly used by throwaway and phishing sites");
  } else if (listed(kCheapTlds, tld) && has_lure_word(labels)) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Host dressed up as a sign-in page on a cheap top-level domain (\"." + tld + "\")");
  }
  // A brand in the labels left of the registered domain, on a domain the brand does not own.
  if (domain.size() >= lower.size()) return;
  const std::string own = split(domain, '.').front();
  const std::vector<std::string> sub =
      split(lower.substr(0, lower.size() - domain.size() - 1), '.');
  for (std::size_t i = 0; i < sub.size(); ++i) {
    const std::vector<std::string> tokens = split(sub[i], '-');
    for (std::string_view brand : kBrands) {
      if (own.starts_with(brand)) continue;
      const bool whole = sub[i] == brand;
      const bool dotted = whole && i + 1 < sub.size() &&
                          (sub[i + 1] == "com" || sub[i + 1] == "net" || sub[i + 1] == "org");
      const bool joined = tokens.size() > 1 && listed_in(tokens, brand);
      if (dotted || joined || (whole && has_lure_word(labels))) {
        add_finding(result, ThreatLevel::SUSPICIOUS,
                    "Host name puts the brand \"" + std::string(brand) +
                        "\" in a subdomain of another domain (" + domain + ")");
        return;
      }
    }
  }
}

void check_path(const UriUriA& uri, const std::string& host, ScanResult& result) {
  std::string last;
  bool any = false;
  for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
    last = range_text(s->text);
    any = any || !last.empty();
  }
  const std::string domain = registered_domain(common::ascii_lower(host));
  if (any && listed(kShorteners, domain)) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Link shortener (" + domain + ") hides where the link really leads");
  }
  std::string name = common::ascii_lower(last);
  uriUnescapeInPlaceA(name.data());
  name.resize(std::strlen(name.c_str()));
  for (const Extension& e : kRunnableExtensions) {
    if (name.size() > e.suffix.size() && name.ends_with(e.suffix)) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  "Link downloads " + std::string(e.kind) + " (" +
                      common::sanitize_utf8(common::utf8_prefix(name, 60)) + ")");
      break;
    }
  }
  // Climbing out of the site's folders: "../" written plainly or hidden in escapes that a
  // server may decode after it has checked the path.
  // Joined from the segments: an empty last segment has no text range at all.
  std::string raw;
  for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
    raw += '/';
    raw += range_text(s->text);
  }
  raw = common::ascii_lower(raw + "?" + range_text(uri.query));
  static constexpr std::array<std::string_view, 11> kTraversals = {
      "%2e%2e", "..%2f",  "..%5c",  ".%2e/",   "%2e./",  "%252e",
      "%c0%ae", "%c0%af", "%c1%9c", "..%255c", "..%255f"};
  for (std::string_view t : kTraversals) {
    if (raw.find(t) != std::string::npos) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  "Encoded \"../\" in the address tries to reach files outside the site");
      return;
    }
  }
  if ((raw + "/").find("/../") != std::string::npos) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "\"../\" in the address tries to reach files outside the site");
  }
}

void check_redirect(const UriUriA& uri, const std::string& host, ScanResult& result) {
  if (uri.query.first == nullptr || uri.query.first == uri.query.afterLast) return;
  UriQueryListA* list = nullptr;
  int count = 0;
  if (uriDissectQueryMallocA(&list, &count, uri.query.first, uri.query.afterLast) != URI_SUCCESS) {
    return;
  }
  const std::string own = registered_domain(common::ascii_lower(host));
  // Google's own redirector, google.TLD/url?q=URL, a favourite of phishing mails: there the
  // search word's parameter is the destination.
  const bool google_redirector =
      own.starts_with("google.") && uri.pathHead != nullptr && uri.pathHead->next == nullptr &&
      uri.pathHead->text.first != nullptr &&
      std::string_view(uri.pathHead->text.first,
                       static_cast<std::size_t>(uri.pathHead->text.afterLast -
                                                uri.pathHead->text.first)) == "url";
  for (const UriQueryListA* item = list; item != nullptr; item = item->next) {
    const std::string key = item->key == nullptr ? std::string() : common::ascii_lower(item->key);
    if (item->value == nullptr ||
        !(listed(kRedirectParameters, key) || (google_redirector && key == "q"))) {
      continue;
    }
    std::string value = common::trim(item->value);
    if (common::ascii_lower(value).starts_with("http://") ||
        common::ascii_lower(value).starts_with("https://")) {
      value = value.substr(value.find("//"));
    }
    if (!value.starts_with("//") && !value.starts_with("\\\\")) continue;
    std::string target = value.substr(2);
    target = target.substr(0, target.find_first_of("/?#\\"));
    target = target.substr(target.rfind('@') == std::string::npos ? 0 : target.rfind('@') + 1);
    target = common::ascii_lower(target.substr(0, target.find(':')));
    if (!target.empty() && registered_domain(target) != own) {
      add_finding(result, ThreatLevel::SUSPICIOUS,
                  "Redirect parameter \"" + common::sanitize_utf8(item->key) +
                      "\" sends the visitor on to another site (" +
                      common::sanitize_utf8(common::utf8_prefix(target, 60)) + ")");
      break;
    }
  }
  uriFreeQueryListA(list);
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
  const std::string host = range_text(uri.hostText);
  if (!host.empty() && uri.hostData.ip4 == nullptr && uri.hostData.ip6 == nullptr &&
      !range_present(uri.hostData.ipFuture) && !is_numeric_host(host) &&
      host.find('%') == std::string::npos) {
    check_domain(host, result);
  }
  check_path(uri, host, result);
  check_redirect(uri, host, result);
}

ThreatLevel download_source(const std::string& url, std::string& described) {
  const std::string text = common::trim(url);
  if (text.empty() || text.find_first_of("$`") != std::string::npos) {
    described = "from a location only known when it runs";
    return ThreatLevel::SUSPICIOUS;
  }
  ScanResult judged;
  judged.threat_level = ThreatLevel::CLEAN;
  check_url(text, judged);
  const std::string lower = common::ascii_lower(text);
  if (!lower.starts_with("https://")) {
    described = "from " + text + " over an unencrypted connection anyone on the way can change";
    return ThreatLevel::MALICIOUS;
  }
  // Paste and file-drop sites and tunnels: where payloads are parked, not where software is
  // published.
  static constexpr std::array<std::string_view, 16> kDropSites = {
      "pastebin.com",      "paste.ee",    "hastebin.com", "ghostbin.com",
      "transfer.sh",       "termbin.com", "ix.io",        "0x0.st",
      "file.io",           "temp.sh",     "ngrok.io",     "ngrok-free.app",
      "trycloudflare.com", "serveo.net",  "pastes.io",    "anonfiles.com"};
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error) == URI_SUCCESS) {
    const std::string host = common::ascii_lower(range_text(uri.hostText));
    uriFreeUriMembersA(&uri);
    if (listed(kDropSites, registered_domain(host))) {
      described = "from " + text + ", a paste or file-drop site where payloads are parked";
      return ThreatLevel::MALICIOUS;
    }
  }
  // That the link fetches a script is the point of an installer, not a mark against it.
  for (const std::string& finding : judged.threats) {
    if (finding.starts_with("Link downloads")) continue;
    described = "from " + text + " (" + finding + ")";
    return ThreatLevel::MALICIOUS;
  }
  described = "from " + text;
  return ThreatLevel::SUSPICIOUS;
}

}  // namespace zelto::components::detail
