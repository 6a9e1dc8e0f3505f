// Event lines read without a JSON tree must mean exactly what the tree reader makes of them,
// decisions written without a tree must be the tree's text, and a stream of lines must be
// judged the same however its bytes arrive.
#include "zelto/policy/event_lines.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/event_json.hpp"
#include "zelto/policy/event_stream.hpp"
#include "zelto/policy/templates.hpp"

namespace zelto::policy {
namespace {

// Wraps inner in the given number of brackets on each side, e.g. nested(2, "1") gives "[[1]]"; the
// 30, 31 and 32 level cases test the reader's depth limit from both sides against the tree reader.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The opening of an event object left unclosed, so each case appends its own tail: a bare "}",
// more keys, trailing bytes, or nothing at all.
const std::string kHead = R"({"timestamp": 1.5, "category": "net_dns", "target": "a.example")";

// The tree reader is the reference: same lines accepted, same events read.
TEST(EventLineReader, AcceptsExactlyTheLinesTheTreeReaderAccepts) {
  // The cases give no expected outcome; each only has to be accepted or refused the same way by
  // both readers. They cover duplicate and escaped keys, integers past 64 bits, bad UTF-8, lone
  // surrogates, trailing text and record lines that wrap an event.
  const std::vector<std::string> lines{
      kHead + "}",
      kHead + "}" + std::string("\0 text after a NUL byte", 23),
      kHead + R"(, "pid": 7, "details": {"egress_bytes": 10, "ratio": 0.5, "tags": ["a", null]}})",
      kHead + R"(, "pid": null})",
      kHead + R"(, "pid": -0})",
      kHead + R"(, "pid": 9223372036854775807})",
      kHead + R"(, "pid": -9223372036854775808})",
      kHead + R"(, "pid": 9223372036854775808})",
      kHead + R"(, "pid": 123456789012345678901234567890})",
      kHead + R"(, "pid": 1.0})",
      kHead + R"(, "pid": 1e2})",
      kHead + R"(, "pid": "7"})",
      kHead + R"(, "pid": tru})",
      R"({"timestamp": 1700000000, "category": "file_read", "target": "/etc/\u00e9t\u00e9"})",
      R"({"timestamp": 123456789012345678901234567890, "category": "file_read", "target": "x"})",
      R"({"timestamp": -0.0, "category": "file_read", "target": "x"})",
      R"({"timestamp": 1e400, "category": "file_read", "target": "x"})",
      R"({"timestamp": "1", "category": "file_read", "target": "x"})",
      R"({"timestamp": NaN, "category": "file_read", "target": "x"})",
      R"({"timestamp": 01, "category": "file_read", "target": "x"})",
      R"({"time\u0073tamp": 2, "category": "file_read", "target": "x"})",
      R"({"timestamp": 2, "time\u0073tamp": 3, "category": "file_read", "target": "x"})",
      R"({"timestamp": 2, "category": "file_read", "target": "x", "target": "y"})",
      R"({"timestamp": 2, "category": "file_read", "target": "x", "extra": 1, "extra": 2})",
      R"({"timestamp": 2, "category": "file_read", "target": "x", "e": {"a": 1, "a": 2}})",
      R"({"timestamp": 2, "category": "bogus", "target": "x"})",
      R"({"timestamp": 2, "category": 5, "target": "x"})",
      R"({"timestamp": 2, "category": "file_read", "target": null})",
      R"({"timestamp": 2, "category": "file_read"})",
      R"({"category": "file_read", "target": "x"})",
      R"({"timestamp": 2, "target": "x"})",
      kHead + R"(, "details": []})",
      kHead + R"(, "details": "x"})",
      kHead + R"(, "details": {"a": {"b": [1, 2, {"c": false}]}}})",
      kHead + R"(, "details": {"big": 18446744073709551615, "huge": 184467440737095516160}})",
      kHead + R"(, "details": {"a": 1, "a": 1}})",
      kHead + R"(, "other": [1 2]})",
      kHead + R"(, "other": [1,]})",
      kHead + R"(, "other": {"a": nul}})",
      kHead + R"(, "other": "\ud800"})",
      kHead + R"(, "other": "\ud83d\ude00"})",
      kHead + ", \"other\": \"a\x01\"}",
      kHead + ", \"other\": \"\xff\"}",
      R"({"timestamp": 2, "category": "file_read", "target": ")"
      "\xc3\x28"
      "\"}",
      kHead + ", \"other\": " + nested(31, "1") + "}",
      kHead + ", \"other\": " + nested(32, "1") + "}",
      kHead + ", \"other\": " + nested(31, "[]") + "}",
      kHead + ", \"details\": {\"x\": " + nested(30, "{}") + "}}",
      kHead + ", \"details\": {\"x\": " + nested(31, "{\"y\": 1}") + "}}",
      kHead + "} x",
      kHead + "}{}",
      kHead + "}}",
      kHead + ",}",
      kHead,
      "  " + kHead + "}  \r",
      "[1, 2]",
      "\"event\"",
      "7",
      "null",
      "{}",
      "",
      // Lines of a run's record: the event they hold, or an event with one more key.
      R"({"event": )" + kHead + R"(, "pid": 4}, "decision": {"verdict": "DENY"}, "host": "a"})",
      R"({"event": {"timestamp": 2, "category": "file_read"}, "violation": true})",
      R"({"event": {"timestamp": 2, "category": "file_read", "target": "x"}, "event": {}})",
      R"({"event": [], "host": "a"})",
      // A record line wraps its event once; an event is not unwrapped again.
      R"({"judged_at": 2, "event": {"event": )" + kHead + R"(}}})",
      R"({"event": {"target": 1}, "timestamp": 2, "category": "file_read", "target": "x"})",
      R"({"event": {"a": nul}, "timestamp": 2, "category": "file_read", "target": "x"})",
  };
  // One reader and one event serve every line, so state left over from an earlier line would show
  // up as a mismatch.
  EventLineReader reader;
  SyscallEvent fast;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size() > 200 ? line.substr(0, 200) : line);
    std::optional<SyscallEvent> tree;
    // Any Error from the reference reader counts as a refusal and leaves tree empty.
    try {
      tree = event_from_json_text(line);
    } catch (const Error&) {
    }
    bool accepted = true;
    try {
      reader.read(line, fast);
    } catch (const Error& e) {
      accepted = false;
      // Our own words, never a parser's internals.
      EXPECT_EQ(std::string(e.what()).find("json"), std::string::npos) << e.what();
    }
    // Acceptance must agree, and events are compared only when both readers accepted the line.
    EXPECT_EQ(accepted, tree.has_value());
    if (accepted && tree) {
      EXPECT_EQ(fast, *tree);
    }
  }
}

// The reader reuses one event; nothing of a line may show through in the next.
TEST(EventLineReader, NothingOfOneLineShowsInTheNext) {
  EventLineReader reader;
  SyscallEvent event;
  // The first line sets a pid and details that the second line leaves out.
  reader.read(kHead + R"(, "pid": 9, "details": {"entropy": 7.9}})", event);
  reader.read(R"({"timestamp": 3, "category": "file_write", "target": "/tmp/x"})", event);
  // Pid 0 and no details show the second read reset every field rather than keeping the first
  // line's values.
  EXPECT_EQ(event, (SyscallEvent{3, SyscallCategory::FILE_WRITE, "/tmp/x", 0}));
  // A line one byte over kMaxLineBytes is refused with ValueError, even though it holds nothing
  // but spaces.
  EXPECT_THROW(reader.read(std::string(EventLineReader::kMaxLineBytes + 1, ' '), event),
               ValueError);
}

// The decision line must equal the tree's one-line dump plus a line feed. The cases cover quotes
// and backslashes, control bytes, U+2028, a stray 0xff byte, an empty reason and a confidence that
// needs all 17 digits.
TEST(DecisionLine, IsTheTreeTextWithoutTheCreationTime) {
  struct Case {
    Verdict verdict;
    std::string reason;
    double confidence;
    std::string target;
  };
  const std::vector<Case> cases{
      {Verdict::ALLOW, "Allow DNS", 1.0, "example.com"},
      {Verdict::QUARANTINE, "Exfiltration anomaly: egress/ingress ratio 12.5x", 0.625,
       "https://a.example/\"quoted\"\\path"},
      {Verdict::KILL, "R\xc3\xa9gle \xf0\x9f\x98\x80", 0.7000000000000001,
       "/tmp/\x01\t\n\x7f\xe2\x80\xa8-long-enough-to-cross-several-words"},
      {Verdict::DENY, "", 0.9, "bad \xff byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const SyscallEvent event{1, SyscallCategory::FILE_WRITE, c.target};
    const Judgement judgement{c.verdict, SharedText(c.reason), c.confidence};
    std::string line;
    append_decision_line(line, judgement, event);
    nlohmann::ordered_json tree = decision_to_json(
        PolicyDecision{c.verdict, SharedText(c.reason), EventRecord(event), c.confidence});
    // The tree form carries a "timestamp" key that the line leaves out, so it is removed before
    // the texts are compared.
    tree.erase("timestamp");
    EXPECT_EQ(line, common::dump_line(tree) + "\n");
  }
}

// The run record's lines are written without trees too.
TEST(EventAndDecisionText, AreTheTreeTexts) {
  // Non-ASCII and control bytes in targets, a negative pid, nested details with 1e300 and a
  // timestamp of -0.0 each test how numbers and strings are written.
  const std::vector<SyscallEvent> events{
      {1.5, SyscallCategory::NET_CONNECT, "https://a.example/\xe2\x82\xac?q=\"x\"", 42},
      {1700000000.25, SyscallCategory::FILE_WRITE, "/tmp/\x01", -7,
       nlohmann::json::parse(R"({"entropy": 7.9, "n": [1, "\u00e9", null], "big": 1e300})")},
      {-0.0, SyscallCategory::PROCESS_SPAWN, "", 0},
  };
  for (const SyscallEvent& event : events) {
    SCOPED_TRACE(event.target);
    std::string text;
    append_event_text(text, event);
    EXPECT_EQ(text, common::dump_line(event_to_json(event)));
    // One decision has a reason and one has none, so both shapes of decision text are compared
    // with the tree text.
    for (const PolicyDecision& d :
         {PolicyDecision{Verdict::KILL, SharedText("Kill \xe2\x82\xac"), EventRecord(event), 0.9},
          PolicyDecision{Verdict::ALLOW, std::nullopt, EventRecord(event), 1.0, 12.5}}) {
      text.clear();
      append_decision_text(text, d);
      EXPECT_EQ(text, common::dump_line(decision_to_json(d)));
    }
  }
}

// A socket pair stands for the producer: bytes written in any pieces, the end held open.
class Stream : public ::testing::Test {
 protected:
  // in[0] is written by the test and in[1] is read by the stream; out[0] is written by the stream
  // and out[1] is drained by a thread into collected_ until read returns 0.
  void SetUp() override {
    int in[2];
    int out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    producer_ = in[0];
    input_ = in[1];
    output_ = out[0];
    collector_ = out[1];
    collecting_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(collector_, buf, sizeof buf)) > 0) collected_.append(buf, n);
    });
  }
  // Closing output_ before the join matters: until then the collector's read never sees end of
  // file and the join would block.
  void TearDown() override {
    close_producer();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (collecting_.joinable()) collecting_.join();
    ::close(collector_);
  }
  // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a send to a closed
  // peer into an error rather than SIGPIPE, and an error simply ends the loop.
  void send_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(producer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Setting -1 marks the end closed so TearDown does not close it again.
  void close_producer() {
    if (producer_ >= 0) ::close(producer_);
    producer_ = -1;
  }
  // Runs the stream to its end and returns everything it wrote.
  std::string finish() {
    ::close(output_);
    output_ = -1;
    collecting_.join();
    return collected_;
  }

  // Runs on the test thread and blocks until the input ends or the stream stops; each report
  // passed to the callback is kept in reports_.
  EventStreamResult judge(const EventStreamOptions& options) {
    PolicyEvaluator evaluator(PolicyTemplates::web_scrape({{"example.com"}}));
    return judge_event_stream(input_, output_, evaluator, options,
                              [this](std::string_view m) { reports_.emplace_back(m); });
  }

  // -1 marks a descriptor that is not open.
  int producer_ = -1, input_ = -1, output_ = -1, collector_ = -1;
  std::thread collecting_;
  std::string collected_;
  std::vector<std::string> reports_;
};

// Three events with an empty line between, one CRLF ending and no final line feed; the stream
// counts four lines and judges three.
const std::string kEvents =
    R"({"timestamp": 1, "category": "net_connect", "target": "https://example.com/a"})"
    "\n\n"
    R"({"timestamp": 2, "category": "file_read", "target": "/etc/passwd"})"
    "\r\n"
    R"({"timestamp": 3, "category": "net_dns", "target": "example.com"})";

// Builds the expected output without the stream: it splits on line feeds, skips lines with no '{'
// and judges the rest with a fresh evaluator of the same policy. With start <= size, a last line
// with no line feed is still handled, and start = size + 1 then ends the loop.
std::string decisions_of(const std::string& events) {
  PolicyEvaluator evaluator(PolicyTemplates::web_scrape({{"example.com"}}));
  EventLineReader reader;
  SyscallEvent event;
  std::string out;
  std::size_t start = 0;
  while (start <= events.size()) {
    std::size_t end = events.find('\n', start);
    if (end == std::string::npos) end = events.size();
    const std::string line = events.substr(start, end - start);
    if (line.find('{') != std::string::npos) {
      reader.read(line, event);
      append_decision_line(out, evaluator.judge(event), event);
    }
    start = end + 1;
  }
  return out;
}

TEST_F(Stream, LinesCutAcrossReadsAreJudgedWhole) {
  // A tiny block makes every line arrive in pieces; the last line has no line feed.
  std::thread producer([this] {
    for (const char c : kEvents) send_all(std::string(1, c));
    close_producer();
  });
  EventStreamOptions options;
  // Seven-byte blocks with single-byte sends make nearly every line arrive split across several
  // reads.
  options.block_bytes = 7;
  const EventStreamResult result = judge(options);
  producer.join();
  EXPECT_EQ(finish(), decisions_of(kEvents));
  EXPECT_EQ(result.lines, 4u);
  EXPECT_EQ(result.judged, 3u);
  // Exactly one of the three events gets a verdict other than ALLOW under this policy.
  EXPECT_EQ(result.not_allowed, 1u);
  EXPECT_EQ(result.bad, 0u);
}

// The fault: a line with no line feed was read whole before its length was checked. It is
// refused once the limit is passed, while the producer is still sending it.
TEST_F(Stream, AnOverlongLineIsRefusedWhileItIsStillArriving) {
  // The producer never closes its end or sends a line feed, so the stream can only finish by
  // refusing the line once it passes the limit.
  std::thread producer(
      [this] { send_all(std::string(EventLineReader::kMaxLineBytes + 300'000, 'x')); });
  EventStreamOptions options;
  options.block_bytes = 64 * 1024;
  const EventStreamResult result = judge(options);
  ::shutdown(input_, SHUT_RDWR);  // lets the producer's last send fail instead of block
  producer.join();
  EXPECT_EQ(result.bad, 1u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "line 1: line longer than 1048576 bytes");
  // The refused line leaves nothing written to the output.
  EXPECT_EQ(finish(), "");
}

TEST_F(Stream, KeepGoingJudgesEveryValidLineAndCountsTheBadOnes) {
  const std::string events = "not json\n" + std::string(EventLineReader::kMaxLineBytes + 10, 'y') +
                             "\n" + kEvents + "\n[1]\n";
  std::thread producer([this, &events] {
    send_all(events);
    close_producer();
  });
  EventStreamOptions options;
  options.keep_going = true;
  const EventStreamResult result = judge(options);
  producer.join();
  // Bad lines write nothing, so the output matches the decisions for kEvents alone.
  EXPECT_EQ(finish(), decisions_of(kEvents));
  EXPECT_EQ(result.bad, 3u);
  EXPECT_EQ(result.judged, 3u);
  EXPECT_EQ(result.lines, 7u);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_TRUE(reports_[0].starts_with("line 1: not valid JSON")) << reports_[0];
  EXPECT_TRUE(reports_[1].starts_with("line 2: line longer than")) << reports_[1];
  EXPECT_EQ(reports_[2], "line 7: an event must be a JSON object, not array");
}

}  // namespace
}  // namespace zelto::policy
