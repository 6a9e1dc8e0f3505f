// Hosts and paths in one canonical form, so that every rule sees a target the way the system
// that acts on it would: the same host however it was spelled, the same file however many
// "//", "/./" or "/../" its path holds. The evaluator normalises every target with
// target_for_matching before it tries the rules; the judge of a supervised run reports hosts
// in this form. Pure functions; thread-safe.
//
//   normalise_net_target("HTTPS://user@GitHub.com./x").text == "https://github.com/x"
//   normalise_net_target("http://github.com\u3002evil.example").host == "github.com.evil.example"
//   normalise_net_target("http://2852039166/").host == "169.254.169.254"
//   normalise_path("/tmp/../etc/passwd") == "/etc/passwd"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

// A network target (a URL, "host:port" or a bare host name) in canonical form.
struct NetTarget {
  // scheme (lower case) + "://" when the target had one, the host, ":" + port when given, and
  // the path, query and fragment as written. User information is dropped.
  std::string text;
  // The host: percent-decoded, the ideographic and full-width full stops (U+3002, U+FF0E,
  // U+FF61) read as ".", lower-cased, one trailing "." dropped; an IPv6 literal keeps its
  // brackets. Empty when the target names none.
  std::string host;
  // False when the host is empty or holds anything a DNS name or IP literal cannot hold
  // (characters other than a-z 0-9 "-" "_" ".", an empty label, a label over 63 characters, a
  // name over 253): such a host is never allowed.
  bool host_valid = false;
};

// Splits the authority with a real URL parser: everything between "//" (or the start, for a
// target without a scheme) and the first "/", "?", "#" or "\" is the authority, and every
// character in it belongs to it (none ends the host early).
NetTarget normalise_net_target(std::string_view target);
// The same into `out`, reusing the storage of its texts.
void normalise_net_target(std::string_view target, NetTarget& out);

// The host alone (percent-decoded, dots, case and trailing dot as above); `valid` as above.
std::string normalise_host(std::string_view host, bool& valid);

// A host whose last label is a number ("2852039166", "0xa9fea9fe", "0251.0376.0251.0376",
// "169.254.43518") is an IPv4 address to the C library's resolver, which dials it without
// asking DNS: its dotted-decimal form ("169.254.169.254"), or an empty text when it is no
// address (then it is no name either). nullopt for any other host. `host` is lower case.
// The canonical host above is this dotted form, so a rule for an address holds however the
// address is written.
std::optional<std::string> numeric_ipv4_host(std::string_view host);

// The path with "//", "/./" and "/../" resolved lexically ("/.." stays "/"; a relative path
// keeps its leading ".."). A trailing "/" is kept. No file system access, no "~" expansion.
std::string normalise_path(std::string_view path);

// What rule patterns are searched in, for an event of `category` with `target`:
// net_connect and net_dns targets as normalise_net_target's text, file_read, file_write and
// file_delete targets as normalise_path, anything else as written. `allow_permitted` is false
// for a network target whose host is not valid: no ALLOW may decide such an event.
struct MatchTarget {
  std::string text;
  bool allow_permitted = true;
};
MatchTarget target_for_matching(SyscallCategory category, std::string_view target);
// The same into `out`, reusing its text's storage.
void target_for_matching(SyscallCategory category, std::string_view target, MatchTarget& out);

}  // namespace zelto::policy
