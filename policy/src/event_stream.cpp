#include "zelto/policy/event_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "zelto/common/errors.hpp"
#include "zelto/policy/event_lines.hpp"

namespace zelto::policy {
namespace {

constexpr std::size_t kMaxLine = EventLineReader::kMaxLineBytes;
// Output is handed to the system in blocks of about this size.
constexpr std::size_t kOutputBlock = 256 * 1024;

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

std::string message_of(const Error& e) {
  if (dynamic_cast<const KeyError*>(&e) != nullptr) return std::string("missing key ") + e.what();
  return e.what();
}

class StreamJudge {
 public:
  StreamJudge(int in_fd, int out_fd, PolicyEvaluator& evaluator, const EventStreamOptions& options,
              const std::function<void(std::string_view)>& report)
      : in_fd_(in_fd),
        out_fd_(out_fd),
        evaluator_(evaluator),
        options_(options),
        report_(report),
        block_(std::max<std::size_t>(options.block_bytes, 1)),
        // A partial line of up to kMaxLine bytes, one block after it, and the reader's padding.
        capacity_(kMaxLine + block_ + EventLineReader::kPadding),
        // Not cleared first, so pages are not touched before input reaches them; the padding
        // after what was read is set after each read.
        buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {
    out_.reserve(kOutputBlock + 4096);
  }

  EventStreamResult run();

 private:
  void judge_line(std::string_view line);
  void refuse(const std::string& what);
  bool flush();
  bool stopped() const { return !result_.io_error.empty() || (stop_ && !options_.keep_going); }

  int in_fd_;
  int out_fd_;
  PolicyEvaluator& evaluator_;
  const EventStreamOptions& options_;
  const std::function<void(std::string_view)>& report_;
  std::size_t block_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::string out_;
  EventLineReader reader_;
  SyscallEvent event_;
  EventStreamResult result_;
  bool stop_ = false;
};

bool StreamJudge::flush() {
  std::size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result_.io_error = std::string("cannot write decisions: ") + std::strerror(errno);
      out_.clear();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  out_.clear();
  return true;
}

void StreamJudge::refuse(const std::string& what) {
  ++result_.bad;
  stop_ = true;
  // The decisions before this line are out first, so the message follows them.
  if (!flush()) return;
  report_("line " + std::to_string(result_.lines) + ": " + what);
}

void StreamJudge::judge_line(std::string_view line) {
  ++result_.lines;
  if ((line.empty() || line.front() != '{') && blank(line)) return;
  try {
    reader_.read_padded(line, event_);
    const Judgement judgement = evaluator_.judge(event_);
    append_decision_line(out_, judgement, event_);
    ++result_.judged;
    if (judgement.verdict != Verdict::ALLOW) ++result_.not_allowed;
  } catch (const Error& e) {
    refuse(message_of(e));
  }
  if (out_.size() >= kOutputBlock) flush();
}

EventStreamResult StreamJudge::run() {
  char* const buf = buffer_.get();
  std::size_t begin = 0;
  std::size_t end = 0;
  bool skipping = false;  // inside a line already refused as too long
  while (!stopped()) {
    // Every complete line in the buffer. The line feed is where the reader's padding starts
    // for that line, and the buffer's own padding covers the last one.
    while (!stopped()) {
      const void* feed = std::memchr(buf + begin, '\n', end - begin);
      if (feed == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - buf);
      if (skipping) {
        skipping = false;
      } else {
        judge_line(std::string_view(buf + begin, at - begin));
      }
      begin = at + 1;
    }
    if (stopped()) break;
    if (skipping) {
      begin = end;
    } else if (end - begin > kMaxLine) {
      ++result_.lines;
      refuse("line longer than " + std::to_string(kMaxLine) + " bytes");
      skipping = true;
      begin = end;
      if (stopped()) break;
    }
    // Keep the partial line, wait for more input with every decision so far written out.
    std::memmove(buf, buf + begin, end - begin);
    end -= begin;
    begin = 0;
    if (!flush()) break;
    // end <= kMaxLine here, so a whole block and the padding after it fit.
    const ssize_t n = ::read(in_fd_, buf + end, block_);
    if (n < 0) {
      if (errno == EINTR) continue;
      result_.io_error = std::string("cannot read events: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      std::memset(buf + end, ' ', EventLineReader::kPadding);
      if (!skipping && end > 0) judge_line(std::string_view(buf, end));
      break;
    }
    end += static_cast<std::size_t>(n);
    // The padding after the input is given a known value (above, for the last line too), so
    // nothing read as padding past a line is left over from an earlier block or never written.
    std::memset(buf + end, ' ', EventLineReader::kPadding);
  }
  flush();
  return result_;
}

}  // namespace

EventStreamResult judge_event_stream(int in_fd, int out_fd, PolicyEvaluator& evaluator,
                                     const EventStreamOptions& options,
                                     const std::function<void(std::string_view)>& report) {
  StreamJudge judge(in_fd, out_fd, evaluator, options, report);
  return judge.run();
}

}  // namespace zelto::policy
