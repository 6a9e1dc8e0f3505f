// Pure parts of the console frame: request paths, name decoding, multipart parsing, upload
// names, the page, the banner, the scan reply and the history bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "context.hpp"
#include "handler.hpp"
#include "page.hpp"
#include "status.hpp"
#include "upload.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/server.hpp"

namespace zelto::console {
namespace {

// Each input goes through both functions. request_path cuts at "?" or "#" and leaves escapes as
// they are. percent_decode keeps "?" and "#" and decodes only well-formed %XX pairs. So "%zz" and
// a trailing "%4" pass through unchanged, and "%2F" turns into "/" only in the decoded form.
TEST(FrameText, RequestPathAndPercentDecoding) {
  struct Case {
    const char* in;
    const char* path;
    const char* decoded;
  } cases[] = {
      {"/api/status?x=1", "/api/status", "/api/status?x=1"},
      {"/api/status/#frag", "/api/status/", "/api/status/#frag"},
      {"/api/policy/a%20b", "/api/policy/a%20b", "/api/policy/a b"},
      {"/a%2Fb%zz%4", "/a%2Fb%zz%4", "/a/b%zz%4"},
      {"/%C3%A9%FF", "/%C3%A9%FF", "/\xc3\xa9\xef\xbf\xbd"},  // bad UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(request_path(c.in), c.path);
    EXPECT_EQ(percent_decode(c.in), c.decoded);
  }
}

// Only a lower-case "boundary=" parameter counts, wherever it sits among the semicolon-separated
// parameters. Quotes and trailing spaces are stripped. "boundary=" with nothing after it gives an
// empty string, while a missing or "Boundary=" parameter gives nullopt, so callers can tell
// "absent" from "empty".
TEST(FrameMultipart, BoundaryParameter) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b\"", "a b"},
      {"multipart/form-data;charset=x;  boundary=zz ; other=1", "zz"},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; Boundary=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
  }
}

// Builds one form part under the boundary "B", ending in CR LF after the data. Callers append
// "--B--" only when they want a closing delimiter, and several cases leave it off to show it is
// not required.
std::string part(const std::string& disposition, const std::string& data) {
  return "--B\r\nContent-Disposition: form-data; " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

// These cases pin down how the part is chosen. The last file part wins. Its name comes only from
// its own filename, or is "upload" when it has none, and an empty filename stays empty. Data is
// taken byte for byte, including CR LF and NUL. A part with no blank line ending its headers gives
// nullopt. Invalid UTF-8 in the name becomes U+FFFD.
TEST(FrameMultipart, FileParts) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::pair<std::string, std::string>> expected;  // name, data
  } cases[] = {
      {"one file", part("name=\"file\"; filename=\"a.txt\"", "hello") + "--B--\r\n",
       std::pair<std::string, std::string>{"a.txt", "hello"}},
      {"second file part wins, with its own name",
       part("name=\"file\"; filename=\"first.txt\"", "1") +
           part("name=\"file\"; filename=\"second.txt\"", "2") + "--B--\r\n",
       std::pair<std::string, std::string>{"second.txt", "2"}},
      {"a later part without filename does not inherit the earlier name",
       part("name=\"file\"; filename=\"first.txt\"", "1") + part("name=\"file\"", "2") + "--B--",
       std::pair<std::string, std::string>{"upload", "2"}},
      {"no filename", part("name=\"file\"", "x") + "--B--",
       std::pair<std::string, std::string>{"upload", "x"}},
      {"empty filename", part("name=\"file\"; filename=\"\"", "x"),
       std::pair<std::string, std::string>{"", "x"}},
      {"zero bytes", part("name=\"file\"; filename=\"e\"", "") + "--B--",
       std::pair<std::string, std::string>{"e", ""}},
      {"binary data with CR LF and NUL inside",
       part("name=\"file\"; filename=\"b\"", std::string("a\r\n\r\nb\0c", 8)),
       std::pair<std::string, std::string>{"b", std::string("a\r\n\r\nb\0c", 8)}},
      {"name=\"file\" found inside the filename", part("name=\"upload\"; filename=\"file\"", "d"),
       std::pair<std::string, std::string>{"file", "d"}},
      {"other field only", part("name=\"note\"", "x") + "--B--", std::nullopt},
      {"no header end", "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n", std::nullopt},
      {"invalid UTF-8 in the name", part("name=\"file\"; filename=\"\xff.txt\"", "x"),
       std::pair<std::string, std::string>{"\xef\xbf\xbd.txt", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = find_file_part(c.body, "B");
    // ASSERT, not EXPECT, so a mismatch stops the case before c.expected or file is dereferenced
    // below.
    ASSERT_EQ(file.has_value(), c.expected.has_value());
    if (file) {
      EXPECT_EQ(file->file_name, c.expected->first);
      EXPECT_EQ(file->data, c.expected->second);
    }
  }
}

// Spaces, brackets and slashes each become one "_", and so does each non-ASCII character. Empty,
// "." and ".." become "upload", but "..." is kept. The cap is 255 bytes with the extension kept:
// 300 'a' plus ".tar" becomes 251 'a' plus ".tar". A leading dot is not treated as an extension,
// so "." plus 300 'a' is cut to "." plus 254 'a'.
TEST(FrameUploadName, SafeNames) {
  // 300 is past the 255-byte cap, so every case built from it is cut.
  const std::string long_stem(300, 'a');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"my report (1).pdf", "my_report__1_.pdf"},
      {"caf\xc3\xa9.txt", "caf_.txt"},  // one "_" per character, not per byte
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"", "upload"},
      {".", "upload"},
      {"..", "upload"},
      {"...", "..."},
      {long_stem + ".tar", std::string(251, 'a') + ".tar"},
      {long_stem, std::string(255, 'a')},
      {"." + long_stem, "." + std::string(254, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(safe_upload_name(c.in), c.out);
  }
}

// The original page is counted for "<head>" tags. The served page must then hold exactly that many
// injected token tags, and no other session-token meta tags, so a tag already present in the
// source or a doubled insertion both fail.
TEST(FramePage, TokenInjectedAfterEveryHead) {
  const std::string page = page_with_token("TOK");
  const std::string original = common::base64_decode(EMBEDDED_HTML_B64);
  std::size_t heads = 0;
  for (std::size_t at = original.find("<head>"); at != std::string::npos;
       at = original.find("<head>", at + 1)) {
    ++heads;
  }
  ASSERT_GE(heads, 1u);
  std::size_t metas = 0;
  const std::string injected = "<head>\n<meta name=\"session-token\" content=\"TOK\">";
  // Stepping past the whole injected text keeps one match from being counted twice.
  for (std::size_t at = page.find(injected); at != std::string::npos;
       at = page.find(injected, at + injected.size())) {
    ++metas;
  }
  EXPECT_EQ(metas, heads);
  std::size_t all_metas = 0;
  for (std::size_t at = page.find("<meta name=\"session-token\""); at != std::string::npos;
       at = page.find("<meta name=\"session-token\"", at + 1)) {
    ++all_metas;
  }
  EXPECT_EQ(all_metas, heads);
  // Inserting the token must leave the page valid UTF-8.
  EXPECT_TRUE(common::is_valid_utf8(page));
  // The style sheet and script are folded into the one document.
  EXPECT_EQ(original.find("href=\"style.css\""), std::string::npos);
  EXPECT_EQ(original.find("src=\"app.js\""), std::string::npos);
}

// The rule is 56 '=' characters. Only the first 12 characters of the 43-character token are shown,
// followed by "...", so the full token never appears in the banner.
TEST(FrameBanner, ExactLines) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  const std::string rule(56, '=');
  EXPECT_EQ(dashboard_banner("http://127.0.0.1:8082", token),
            "\n" + rule + "\n  ZELTO RUVIVA \xe2\x80\x94 Dashboard\n" + rule +
                "\n\n  URL:    http://127.0.0.1:8082\n  Token:  abcdefghijkl...\n\n"
                "  Open the URL above in your browser.\n  Press Ctrl+C to stop the server.\n\n" +
                rule + "\n\n");
}

TEST(FramePorts, FindFreePortSkipsTakenAndReportsRange) {
  // Hold a listening socket on some port, then ask about that port alone.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind lets the kernel pick a free loopback port. getsockname then
  // reads it back, giving a port that is surely taken while fd listens.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  const int taken = ntohs(address.sin_port);
  try {
    // A range of one starting at the taken port has nothing free. The Error names the inclusive
    // range "taken-taken".
    find_free_port(taken, 1);
    ADD_FAILURE() << "expected no free port";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No free port found in range " + std::to_string(taken) + "-" + std::to_string(taken));
  }
  // The search only goes upward from the asked port, so the answer lies strictly between taken and
  // taken + 20.
  const int next = find_free_port(taken, 20);
  EXPECT_GT(next, taken);
  EXPECT_LT(next, taken + 20);
  // The choice says why the asked port was passed over; the banner shows it under the URL.
  const PortChoice choice = choose_port(taken, 20);
  // refused pairs each passed-over port with the reason it was skipped.
  ASSERT_FALSE(choice.refused.empty());
  EXPECT_EQ(choice.refused[0],
            std::make_pair(taken, std::string("another program is listening on it")));
  const std::string note = port_note(choice);
  // rfind with position 0 is a starts-with check on the note.
  EXPECT_EQ(note.rfind("Port " + std::to_string(taken) +
                           " was not free (another program is "
                           "listening on it)",
                       0),
            0u)
      << note;
  EXPECT_TRUE(
      common::ends_with(note, ": the console took port " + std::to_string(choice.port) + "."));
  EXPECT_NE(dashboard_banner("http://127.0.0.1:1", "t", note)
                .find("\n  Note:   " + note + "\n  Token:  "),
            std::string::npos);
  // A free asked port refuses nothing, so the note is empty.
  EXPECT_EQ(port_note(choose_port(choice.port, 1)), "");
  ::close(fd);
}

TEST(FramePorts, RangeStopsAtTheLastPort) {
  // With 65535 taken, the ports after it do not exist: 65536 used to wrap to port 0, bind to
  // any free port and be shown in the banner as "65536".
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(65535);
  // The case needs port 65535 itself held, so it is skipped rather than failed when that port
  // cannot be bound here.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 65535 is in use here";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  try {
    const int port = find_free_port(65535, 20);
    ADD_FAILURE() << "expected no free port, got " << port;
  } catch (const Error& e) {
    // Asking for 20 ports from 65535 must report the range clipped to 65535-65535.
    EXPECT_EQ(std::string(e.what()), "No free port found in range 65535-65535");
  }
  ::close(fd);
}

// threat_level, threats and scan_time_ms always appear, in that order. layers appears only for a
// non-empty list. entropy, sha256, file_size and warnings appear only when set. dump() is compared
// as text, so key order counts too.
TEST(FrameScanReply, OptionalKeysOnlyWhenSet) {
  components::ScanResult clean;
  clean.threat_level = components::ThreatLevel::CLEAN;
  clean.scan_time_ms = 2.0;
  EXPECT_EQ(
      scan_result_to_dict(clean, {"Threat Scanner"}).dump(),
      R"({"threat_level":"CLEAN","threats":[],"scan_time_ms":2.0,"layers":["Threat Scanner"]})");
  components::ScanResult file = clean;
  file.entropy = 7.5;
  file.sha256 = "ab";
  file.file_size = 3;
  EXPECT_EQ(
      scan_result_to_dict(file, {}, {"w"}).dump(),
      R"({"threat_level":"CLEAN","threats":[],"scan_time_ms":2.0,"entropy":7.5,"sha256":"ab","file_size":3,"warnings":["w"]})");
}

// add_history cuts the target to 200 characters and the threat list to 10 entries. A result whose
// level was never set is stored as SUSPICIOUS.
TEST(FrameHistory, BoundAndCuts) {
  ConsoleContext context;
  components::ScanResult result;
  result.threats.assign(15, "t");
  // 300 two-byte characters: the cut counts characters, not bytes.
  std::string target;
  for (int i = 0; i < 300; ++i) target += "\xc3\xa9";
  add_history(context, "url", target, result);
  const auto& first = context.scan_history.front();
  EXPECT_EQ(common::utf8_length(first["target"].get<std::string>()), 200u);
  EXPECT_EQ(first["threats"].size(), 10u);
  EXPECT_EQ(first["threat_level"], "SUSPICIOUS");
  // This makes 501 entries in all. The first one (the long target) is dropped, so "1" ends up at
  // the front with MAX_HISTORY at 500.
  for (int i = 1; i <= 500; ++i) add_history(context, "cmd", std::to_string(i), result);
  ASSERT_EQ(context.scan_history.size(), MAX_HISTORY);
  EXPECT_EQ(context.scan_history.front()["target"], "1");
  EXPECT_EQ(context.scan_history.back()["target"], "500");
}

// False, zero numbers, empty strings, empty arrays, empty objects and null are false. Every other
// value is true, including the text "no" and containers that hold a zero.
TEST(FrameStatus, TruthOfJsonValues) {
  for (const char* falsy : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"}) {
    SCOPED_TRACE(falsy);
    EXPECT_FALSE(json_truthy(nlohmann::json::parse(falsy)));
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"no\"", "[0]", "{\"a\":0}"}) {
    SCOPED_TRACE(truthy);
    EXPECT_TRUE(json_truthy(nlohmann::json::parse(truthy)));
  }
}

}  // namespace
}  // namespace zelto::console
