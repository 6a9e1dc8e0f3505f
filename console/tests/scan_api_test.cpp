// Scan endpoints, history and file uploads against a real server.
#include <gtest/gtest.h>

#include "console_test_client.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"

namespace zelto::console::testing {
namespace {

class ScanApi : public ConsoleServerFixture {};

// The URL is trimmed before it is scanned and stored. The reply text comes entirely from the
// fixture scanner's preset result.
TEST_F(ScanApi, UrlAndCommandScans) {
  Response r = post_json("/api/scan/url", {{"url", "  https://a.example/x  "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"threat_level": "CLEAN", "threats": [], "scan_time_ms": 1.5, "layers": ["Threat Scanner"]})");
  EXPECT_EQ(scanner_->urls, std::vector<std::string>{"https://a.example/x"});

  // After trimming, the command is split on whitespace with no quote handling, so "\"/my dir\""
  // becomes two words. The history keeps the trimmed text unsplit.
  r = post_json("/api/scan/cmd", {{"cmd", " ls   -la\t\"/my dir\" "}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(scanner_->commands.size(), 1u);
  EXPECT_EQ(scanner_->commands[0], (std::vector<std::string>{"ls", "-la", "\"/my", "dir\""}));
  // A command that is blank after trimming and a missing cmd field get the same error.
  EXPECT_EQ(post_json("/api/scan/cmd", {{"cmd", " "}}).error(), "Missing cmd");
  EXPECT_EQ(post_json("/api/scan/cmd", {{"url", "x"}}).error(), "Missing cmd");

  const auto history = request("GET", "/api/history").json()["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["type"], "url");
  EXPECT_EQ(history[0]["target"], "https://a.example/x");
  EXPECT_EQ(history[1]["type"], "cmd");
  EXPECT_EQ(history[1]["target"], "ls   -la\t\"/my dir\"");
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order of the reply text, which plain json would sort, so this
  // pins the field order of a history entry.
  const auto ordered = nlohmann::ordered_json::parse(request("GET", "/api/history").body);
  for (const auto& [key, value] : ordered["history"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "type", "target", "threat_level",
                                            "threats", "scan_time_ms"}));
}

TEST_F(ScanApi, FailingScannerIsReportedNotFatal) {
  // The scanner fixture throws with this message for both routes.
  scanner_->failure = "engine exploded";
  for (const char* route : {"/api/scan/url", "/api/scan/cmd"}) {
    SCOPED_TRACE(route);
    const Response r = post_json(route, {{"url", "https://x.example"}, {"cmd", "echo hi"}});
    ASSERT_EQ(r.status, 200);
    const auto body = r.json();
    EXPECT_EQ(body["layers"], nlohmann::json::array({"Threat Scanner (error)"}));
    EXPECT_EQ(body["warnings"],
              nlohmann::json::array({"Threat Scanner encountered an error: engine exploded"}));
    // The default result of a failed scan never reads as clean.
    EXPECT_EQ(body["threat_level"], "SUSPICIOUS");
  }
  // Failed scans still add history entries, one per route.
  EXPECT_EQ(state().scan_history.size(), 2u);
}

TEST_F(ScanApi, HistoryBoundCutsAndClear) {
  // 15 threats and a 300-character target both exceed the history cuts of 10 threats and 200
  // characters.
  scanner_->result.threats.assign(15, "finding");
  const std::string long_target(300, 'u');
  const Response first = post_json("/api/scan/url", {{"url", long_target}});
  EXPECT_EQ(first.json()["threats"].size(), 15u);  // the reply keeps them all
  // With the first scan that makes 501 scans, one more than the 500-entry bound.
  for (int i = 1; i <= 500; ++i) {
    ASSERT_EQ(post_json("/api/scan/url", {{"url", "u" + std::to_string(i)}}).status, 200);
  }
  // The reply text, built from remembered entry texts, is exactly the one-line form of the
  // current history after appends and trims.
  const std::string text = request("GET", "/api/history").body;
  nlohmann::ordered_json expected;
  // The served text must match, byte for byte, dump_line of the live history.
  expected["history"] = state().scan_history;
  EXPECT_EQ(text, common::dump_line(expected));
  auto history = nlohmann::json::parse(text)["history"];
  ASSERT_EQ(history.size(), 500u);
  EXPECT_EQ(history.front()["target"], "u1");  // the first scan was dropped
  EXPECT_EQ(history.back()["target"], "u500");
  EXPECT_EQ(history.back()["threats"].size(), 10u);

  // The history is cleared directly and the long scan repeated, because the first long entry was
  // dropped above; this shows the 200-character cut.
  state().scan_history.clear();
  post_json("/api/scan/url", {{"url", long_target}});
  history = request("GET", "/api/history").json()["history"];
  EXPECT_EQ(history[0]["target"], std::string(200, 'u'));

  // The body is ignored, and clearing answers 200 regardless.
  EXPECT_EQ(request("POST", "/api/history/clear", std::string("ignored")).status, 200);
  EXPECT_EQ(request("GET", "/api/history").body, R"({"history": []})");
}

// upload posts the raw body with the given Content-Type under kToken. file_part builds one part,
// by default under boundary "XyZ".
class UploadApi : public ConsoleServerFixture {
 protected:
  Response upload(const std::string& body, const std::string& content_type) {
    return request("POST", "/api/scan/file", body, kToken, {{"Content-Type", content_type}});
  }
  static std::string file_part(const std::string& disposition, const std::string& data,
                               const std::string& boundary = "XyZ") {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
};

// Successes store the sanitized name on disk, while the history keeps the sent name cut to 200
// characters: the 304-character long name is stored as 251 'n' plus ".pdf" but recorded as 200
// 'n'. Failures must reach neither the scanner nor the history.
TEST_F(UploadApi, FormsAndNames) {
  const std::string mp = "multipart/form-data; boundary=XyZ";
  const std::string long_name = std::string(300, 'n') + ".pdf";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    std::string error;         // for failures
    std::string stored_name;   // for successes: name on disk
    std::string history_name;  // and in the history
    std::string data;
  } cases[] = {
      {"plain form", mp, file_part("name=\"file\"; filename=\"a.txt\"", "hello") + "--XyZ--\r\n",
       200, "", "a.txt", "a.txt", "hello"},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"",
       file_part("name=\"file\"; filename=\"q.bin\"", "q") + "--XyZ--", 200, "", "q.bin", "q.bin",
       "q"},
      {"two file parts", mp,
       file_part("name=\"file\"; filename=\"one\"", "1") +
           file_part("name=\"file\"; filename=\"two\"", "2") + "--XyZ--",
       200, "", "two", "two", "2"},
      {"no filename", mp, file_part("name=\"file\"", "data") + "--XyZ--", 200, "", "upload",
       "upload", "data"},
      {"odd name", mp, file_part("name=\"file\"; filename=\"my report (1).pdf\"", "p"), 200, "",
       "my_report__1_.pdf", "my report (1).pdf", "p"},
      {"dot dot", mp, file_part("name=\"file\"; filename=\"..\"", "p"), 200, "", "upload", "..",
       "p"},
      {"long name", mp, file_part("name=\"file\"; filename=\"" + long_name + "\"", "p"), 200, "",
       std::string(251, 'n') + ".pdf", std::string(200, 'n'), "p"},
      {"zero bytes", mp, file_part("name=\"file\"; filename=\"empty\"", "") + "--XyZ--", 200, "",
       "empty", "empty", ""},
      {"not multipart", "application/json", "{}", 400, "Expected multipart/form-data", "", "", ""},
      {"missing boundary", "multipart/form-data", file_part("name=\"file\"", "x"), 400,
       "Missing boundary", "", "", ""},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "x", 400, "Missing boundary", "", "",
       ""},
      {"no file part", mp, file_part("name=\"note\"", "x") + "--XyZ--", 400, "No file in upload",
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scanner records and history are reset per case, so each check sees only that case's upload.
    scanner_->file_names.clear();
    scanner_->file_contents.clear();
    state().scan_history.clear();
    const Response r = upload(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(scanner_->file_names.empty());
      EXPECT_TRUE(state().scan_history.empty());
    } else {
      EXPECT_EQ(scanner_->file_names, std::vector<std::string>{c.stored_name});
      EXPECT_EQ(scanner_->file_contents, std::vector<std::string>{c.data});
      ASSERT_EQ(state().scan_history.size(), 1u);
      EXPECT_EQ(state().scan_history[0]["type"], "file");
      EXPECT_EQ(state().scan_history[0]["target"], c.history_name);
      EXPECT_EQ(r.json()["layers"][0], "Threat Scanner");
    }
    // Every case, passed or refused, must leave no temporary scan directory behind.
    EXPECT_TRUE(leftover_scan_dirs().empty());
  }
}

TEST_F(UploadApi, LongBoundaryOverARunOfDashesIsAnsweredAtOnce) {
  // A boundary of 60,000 dashes over megabytes of dashes: a search that compares the whole
  // delimiter at each position held the console's one thread for minutes (past the client's
  // 5 s wait here), and no run could be frozen or killed meanwhile.
  const std::string boundary = std::string(60000, '-') + "x";
  // 8 << 20 is 8,388,608 dashes with no part header, so the only right answer is "No file in
  // upload".
  const Response refused =
      upload(std::string(8 << 20, '-'), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "No file in upload");
  // The same boundary still delimits a real form.
  const Response r = upload(
      file_part("name=\"file\"; filename=\"d.txt\"", "data", boundary) + "--" + boundary + "--",
      "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scanner_->file_contents, std::vector<std::string>{"data"});
}

// threats.json under the home directory lists a label with the sample's SHA-256. A matching upload
// gains the "Threat Database" layer, and its level rises from CLEAN to SUSPICIOUS.
TEST_F(UploadApi, KnownThreatRaisesCleanToSuspicious) {
  const std::string sample = "a harmless sample the test declares a known threat\n";
  std::filesystem::create_directories(home_ / ".zelto");
  std::ofstream(home_ / ".zelto" / "threats.json")
      << nlohmann::json::array(
             {{{"threat_label", "Test.Known.A"}, {"sha256", common::sha256_hex(sample)}}})
             .dump();
  const Response r = upload(file_part("name=\"file\"; filename=\"s.txt\"", sample) + "--XyZ--",
                            "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = r.json();
  EXPECT_EQ(body["threat_level"], "SUSPICIOUS");
  EXPECT_EQ(body["layers"], nlohmann::json::array({"Threat Scanner", "Threat Database"}));
  EXPECT_EQ(body["threats"], nlohmann::json::array({"Known threat detected: Test.Known.A"}));

  // A malformed signatures file only costs the extra layer.
  std::ofstream(home_ / ".zelto" / "threats.json") << "{broken";
  // The signatures file is now unreadable as JSON. The upload still succeeds, stays CLEAN with
  // only the scanner layer, and warns with a message naming threats.json.
  const auto other = upload(file_part("name=\"file\"; filename=\"s.txt\"", sample),
                            "multipart/form-data; boundary=XyZ")
                         .json();
  EXPECT_EQ(other["layers"], nlohmann::json::array({"Threat Scanner"}));
  EXPECT_EQ(other["threat_level"], "CLEAN");
  ASSERT_EQ(other["warnings"].size(), 1u) << other.dump();
  EXPECT_TRUE(other["warnings"][0].get<std::string>().starts_with(
      "Threat Database not consulted, known threats were not checked: "));
  EXPECT_NE(other["warnings"][0].get<std::string>().find("threats.json"), std::string::npos);
  EXPECT_TRUE(leftover_scan_dirs().empty());
}

// File scans treat a scanner failure differently from URL and command scans. They answer 500 with
// the message, record no history, and still remove the temporary directory.
TEST_F(UploadApi, ScannerFailureIs500WithoutHistoryOrLeftovers) {
  scanner_->failure = "cannot read it";
  const Response r =
      upload(file_part("name=\"file\"; filename=\"f\"", "x"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "cannot read it");
  EXPECT_TRUE(state().scan_history.empty());
  EXPECT_TRUE(leftover_scan_dirs().empty());
}

}  // namespace
}  // namespace zelto::console::testing
