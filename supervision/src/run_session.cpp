#define PCRE2_CODE_UNIT_WIDTH 8
#include "zelto/supervision/run_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pcre2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "enclosed_launcher.hpp"
#include "run_calls.hpp"
#include "run_network.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/regex.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/policy/normalise.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/colony_records.hpp"

namespace zelto::supervision {
namespace {

using common::Matcher;
using common::Regex;
using common::RegexMatch;

// A web address as written in text: the scheme in any case, then everything up to white
// space, a quote, an angle bracket or a backquote. Every other character belongs to the
// address, so a host cannot be cut short by a character the pattern did not expect.
const Regex& URL_RE() {
  static const Regex re(R"(https?://[^\s"'<>`]*)", PCRE2_CASELESS);
  return re;
}

const Regex& ALLOWED_ACCESS_RE() {
  static const Regex re(R"(access:\s*(\S+))", 0);
  return re;
}

constexpr const char* kZelto = "[ZELTO] ";

// The address without what a sentence adds after it: trailing ".,;:!?" and a closing bracket
// that has no opening one in the address ("(see https://a.example)").
std::string_view trim_address(std::string_view url) {
  for (;;) {
    if (url.empty()) return url;
    const char last = url.back();
    if (std::string_view(".,;:!?").find(last) != std::string_view::npos) {
      url.remove_suffix(1);
      continue;
    }
    const char open = last == ')' ? '(' : last == ']' ? '[' : last == '}' ? '{' : 0;
    if (open != 0 &&
        std::count(url.begin(), url.end(), open) < std::count(url.begin(), url.end(), last)) {
      url.remove_suffix(1);
      continue;
    }
    return url;
  }
}

// The first `limit` bytes of `text`, cut back so no UTF-8 sequence is split.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string output_line(std::string_view raw) {
  return common::sanitize_utf8(raw);
}

// The same into `out`, reusing its storage.
void assign_output_line(std::string& out, std::string_view raw) {
  if (common::is_valid_utf8(raw)) {
    out.assign(raw);
  } else {
    out = common::sanitize_utf8(raw);
  }
}

// The runs' output threads still going, for RunSession::wait_for_output_threads.
class OutputThreads {
 public:
  static void started() {
    std::lock_guard lock(state().mutex);
    ++state().count;
  }
  static void ended() {
    std::lock_guard lock(state().mutex);
    if (--state().count == 0) state().none_left.notify_all();
  }
  static bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state().mutex);
    return state().none_left.wait_until(lock, deadline, [] { return state().count == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable none_left;
    int count = 0;
  };
  // Never destroyed: a thread may end after static destructors have run.
  static State& state() {
    static auto* s = new State;
    return *s;
  }
};

}  // namespace

int shell_exit_status(int code) {
  return code >= 0 ? code : 128 - code;
}

std::string exit_text(int code) {
  if (code >= 0) return std::to_string(code);
  return std::to_string(shell_exit_status(code)) + ": killed by signal " + std::to_string(-code);
}

namespace {

// The IP literals the policy's ALLOW network rules name themselves: the only addresses on this
// machine or a local network the run's proxy may reach.
std::set<std::string> addresses_named_by(const policy::SavedPolicy& saved) {
  std::set<std::string> addresses;
  for (const auto& rule : saved.rules) {
    if (common::ascii_lower(rule.action) != "allow" || rule.category != "net_connect" ||
        !rule.pattern) {
      continue;
    }
    std::string_view rest = *rule.pattern;
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      const std::string part = common::trim(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      bool valid = false;
      std::string host = policy::normalise_host(part, valid);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(host, ec);
      if (!ec) addresses.insert(address.to_string());
    }
  }
  return addresses;
}

}  // namespace

namespace {

// The run's line saying what the kernel cannot hold of the agent's envelope.
std::string enforcement_line(const components::EnvelopeReport& report) {
  return "Not enforced on this system: " + common::join(report.not_enforced, ", ") +
         (report.abi == 0 ? " (the kernel has no Landlock)"
                          : " (Landlock " + std::to_string(report.abi) + ")") +
         "; these are judged by the policy only";
}

// "enforcement" in the status: null without an envelope (no policy, not enclosed).
// "write_rule_in_kernel": the kernel's envelope holds the policy's whole writing rule, so
// allowed file opens go on in the agent itself.
nlohmann::ordered_json enforcement_json(const std::optional<components::EnvelopeReport>& report,
                                        bool write_rule_in_kernel) {
  if (!report) return nullptr;
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["landlock"] = report->abi;
  e["fully_enforced"] = report->fully_enforced();
  e["not_enforced"] = report->not_enforced;
  e["skipped_paths"] = report->skipped_paths;
  e["write_rule_in_kernel"] = write_rule_in_kernel;
  return e;
}

}  // namespace

// Splits the child's output into lines and has the judge rule on every address in them. A line
// over kMaxLineBytes keeps its first part; the rest is scanned through a sliding window so an
// address hidden behind padding is still judged, while memory stays bounded.
class RunSession::OutputReader {
 public:
  OutputReader(RunJudge* judge, pid_t pid) : judge_(judge), pid_(pid), urls_(URL_RE()) {}

  // Adds a chunk of output; complete lines go to `pending`. The addresses of one chunk arrived
  // together and are judged with one time. A line that lies whole in the chunk is read where
  // it lies; only a line cut by the chunk's end is copied, to be completed by the next.
  void feed(std::string_view chunk, Pending& pending) {
    now_ = 0.0;
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (nl != std::string_view::npos && !long_line_ && line_.empty() &&
          part.size() <= kMaxLineBytes) {
        add_line(part, pending);
        chunk.remove_prefix(nl + 1);
        continue;
      }
      if (long_line_) {
        window_.append(part);
        if (window_.size() > 2 * kMaxLineBytes) scan_window(false, pending);
      } else {
        line_.append(part);
        if (line_.size() > kMaxLineBytes) start_long_line(pending);
      }
      if (nl == std::string_view::npos) return;
      end_line(pending);
      chunk.remove_prefix(nl + 1);
    }
  }

  // End of output: a last line without a line feed still counts.
  void finish(Pending& pending) {
    if (long_line_ || !line_.empty()) end_line(pending);
  }

 private:
  void add_line(std::string_view line, Pending& pending) {
    PendingLine& p = pending.next();
    check(line, p.violations);
    assign_output_line(p.text, line);
    p.has_text = true;
    p.shield = false;
  }

  void end_line(Pending& pending) {
    if (long_line_) {
      scan_window(true, pending);
      long_line_ = false;
    } else {
      add_line(line_, pending);
    }
    line_.clear();
  }

  void start_long_line(Pending& pending) {
    PendingLine& kept = pending.next();
    assign_output_line(kept.text, utf8_cut(line_, kMaxLineBytes));
    kept.has_text = true;
    kept.shield = false;
    PendingLine& note = pending.next();
    note.text = std::string(kZelto) + "Line longer than 64 KiB cut; the rest of it is not shown";
    note.has_text = true;
    note.shield = true;
    long_line_ = true;
    window_ = std::move(line_);
    line_.clear();
  }

  // Reports the addresses found in the window; unless `final`, keeps the tail that may hold
  // an address still being written (at most kMaxLineBytes).
  void scan_window(bool final, Pending& pending) {
    if (judge_ == nullptr) {
      window_.clear();
      return;
    }
    std::vector<Judgement> found;
    std::size_t keep_from = final ? window_.size() : 0;
    {
      RegexMatch m;
      std::size_t pos = 0;
      bool open_match = false;
      while (pos < window_.size() && urls_.search(window_, pos, m)) {
        if (!final && m.end == window_.size()) {
          keep_from = m.start;
          open_match = true;
          break;
        }
        judge_address(window_, m, found);
        pos = m.end;
      }
      if (!final && !open_match) keep_from = pos;
    }
    if (!final) {
      // Keep a few bytes for a scheme cut in half ("htt" + "ps://"), and never more than a line.
      const std::size_t tail = std::min<std::size_t>(window_.size(), 8);
      keep_from = std::max(std::min(keep_from, window_.size() - tail),
                           window_.size() > kMaxLineBytes ? window_.size() - kMaxLineBytes : 0);
      window_.erase(0, keep_from);
    } else {
      window_.clear();
    }
    if (!found.empty()) {
      PendingLine& p = pending.next();
      p.has_text = false;
      p.violations = std::move(found);
    }
  }

  void check(std::string_view line, std::vector<Judgement>& violations) {
    // Most lines name no address: skip the expression for them.
    if (judge_ == nullptr || line.find("://") == std::string_view::npos) return;
    urls_.for_each(line, [&](const RegexMatch& m) { judge_address(line, m, violations); });
  }

  // Judges the address as a connection the agent makes; keeps the judgement when it is a
  // violation.
  void judge_address(std::string_view text, const RegexMatch& m,
                     std::vector<Judgement>& violations) {
    const std::string_view url = trim_address(text.substr(m.start, m.end - m.start));
    if (now_ == 0.0) now_ = common::now_seconds();
    // One event object for the whole output: its details and target keep their memory.
    policy::SyscallEvent& event = event_;
    event.timestamp = now_;
    event.category = policy::SyscallCategory::NET_CONNECT;
    if (common::is_valid_utf8(url)) {
      event.target.assign(url);
    } else {
      event.target = common::sanitize_utf8(url);
    }
    event.pid = pid_;
    // "https://" alone, or followed by a path, names no host: nothing is reached.
    const std::size_t authority = event.target.find("://") + 3;
    if (authority >= event.target.size() ||
        std::string_view("/?#\\").find(event.target[authority]) != std::string_view::npos) {
      return;
    }
    // The record's lines are written once per chunk (flush_record in read_output).
    Judgement j = judge_->judge(event, true);
    if (j.violation) violations.push_back(std::move(j));
  }

  RunJudge* judge_;
  pid_t pid_;
  double now_ = 0.0;
  policy::SyscallEvent event_;
  Matcher urls_;
  std::string line_;
  bool long_line_ = false;
  std::string window_;
};

std::shared_ptr<RunSession> RunSession::create(std::string command,
                                               std::optional<std::string> policy_name,
                                               RunOptions options) {
  // The shell reads a command up to its first NUL: what ran would not be what was checked.
  if (command.find('\0') != std::string::npos) {
    throw zelto::ValueError("command contains a NUL character");
  }
  return std::make_shared<RunSession>(Passkey{}, std::move(command), std::move(policy_name),
                                      std::move(options));
}

RunSession::RunSession(Passkey, std::string command, std::optional<std::string> policy_name,
                       RunOptions options)
    : command_(std::move(command)),
      policy_name_(std::move(policy_name)),
      start_time_(common::now_seconds()),
      options_(std::move(options)) {
  std::optional<policy::CompiledPolicy> compiled;
  if (policy_name_ && !policy_name_->empty()) {
    compiled = policy::load_compiled_policy(*policy_name_);  // raises: never run unchecked
    named_addresses_ = addresses_named_by(policy::load_saved_policy(*policy_name_));
  }
  choose_launcher(compiled);
  if (options_.keep_record) {
    RunStart start;
    start.command = command_;
    start.policy = policy_name_;
    start.start_time = start_time_;
    start.sink = options_.record_sink;
    if (!start.sink && options_.publish_to_colony) start.sink = colony_run_record_sink();
    if (compiled) {
      start.policy_hash = compiled->policy.get_policy_hash();
      start.on_violation =
          policy::to_string(options_.on_violation.value_or(compiled->on_violation));
    }
    try {
      record_ = RunRecord::create(start);
    } catch (const std::exception& e) {
      record_problem_ = e.what();  // the run is supervised all the same
    }
  }
  if (compiled) {
    judge_ = std::make_shared<RunJudge>(std::move(*compiled), record_, options_.on_violation);
  }
}

RunSession::~RunSession() {
  // The guard and the proxy stop before the folder the agent may still have written to goes.
  launcher_.reset();
  enclosed_launcher_.reset();
  if (!scratch_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
}

namespace {

// One sensor for every run of this process: it tries an enclosure once and keeps the answer,
// so a run does not pay for a trial enclosure before its own.
std::shared_ptr<components::ZeltoSensorV2> process_sensor() {
  static const std::shared_ptr<components::ZeltoSensorV2> sensor(zelto_sensor_create());
  return sensor;
}

}  // namespace

components::EnclosureSupport sandbox_support() {
  const auto sensor = process_sensor();
  if (!sensor) {
    return components::EnclosureSupport{false, "the sensor could not be made",
                                        "reinstall Zelto Duvero"};
  }
  return sensor->enclosure_support();
}

void prepare_sandbox(bool many_runs) {
  if (const auto sensor = process_sensor()) sensor->prepare_enclosures(1, many_runs);
}

// A folder the policy lets the agent write to must be there when the run starts: the kernel's
// envelope holds only folders that exist, and the agent could not make one itself (that is a
// write to its parent). Missing ones inside the home folder are made, as `mkdir -p` would; a
// name whose last part looks like a file name (it has a dot) is left alone.
void RunSession::make_missing_write_folders(const std::vector<std::string>& folders) {
  const std::filesystem::path home = common::home_directory();
  for (const auto& folder : folders) {
    const std::filesystem::path path(folder);
    std::error_code ec;
    if (!path.is_absolute() || std::filesystem::exists(path, ec) || ec) continue;
    const auto relative = path.lexically_normal().lexically_relative(home);
    if (home.empty() || relative.empty() || relative.native().starts_with("..") ||
        path.filename().native().find('.') != std::string::npos) {
      continue;
    }
    if (std::filesystem::create_directories(path, ec) && !ec) made_folders_.push_back(folder);
  }
}

// The enclosure unless the caller says otherwise; refused (not run unenclosed) where the
// system cannot make one.
std::optional<CallGuardPlan> RunSession::call_guard_plan(components::ZeltoSensorV2& sensor,
                                                         const policy::CompiledPolicy& compiled) {
  CallGuardPlan plan;
  components::EnvelopeDescription& envelope = plan.envelope;
  if (compiled.write_folders) make_missing_write_folders(*compiled.write_folders);
  if (compiled.write_folders) {
    envelope.write_paths = *compiled.write_folders;
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
      envelope.write_paths.emplace_back(device);
    }
  } else {
    envelope.write_paths = {"/"};
  }
  envelope.exec_paths = system_program_folders();
  for (const auto& folder : compiled.exec_folders) envelope.exec_paths.push_back(folder);
  envelope.restrict_tcp_connect = true;
  envelope.tcp_connect_ports = {kEnclosedProxyPort, kEnclosedDnsPort};
  envelope_ = sensor.envelope_support(envelope);
  if (options_.require_enforcement && !envelope_->fully_enforced()) {
    throw EnforcementUnavailable(
        "this system cannot enforce " + common::join(envelope_->not_enforced, ", ") +
            (envelope_->abi == 0 ? " (the kernel has no Landlock)"
                                 : " (Landlock version " + std::to_string(envelope_->abi) + ")"),
        "run on a kernel with a newer Landlock, or start without requiring full enforcement");
  }
  plan.require_enforcement = options_.require_enforcement;
  plan.unreadable_paths = compiled.unreadable_paths;
  // The run's own scratch folder: the agent may always write there, and only there of /tmp.
  std::string pattern = (std::filesystem::temp_directory_path() / "zelto-run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    scratch_ = pattern;
    plan.scratch = scratch_;
    if (compiled.write_folders) envelope.write_paths.push_back(scratch_);
    // Shared memory and semaphores (Python's multiprocessing, browsers) are the run's own too:
    // this folder is the agent's /dev/shm. Named in the envelope by itself, since inside it is
    // reached through /dev/shm, not through the scratch folder.
    const std::string shm = scratch_ + "/shm";
    if (::mkdir(shm.c_str(), 0700) == 0) {
      plan.shared_memory = shm;
      if (compiled.write_folders) envelope.write_paths.push_back(shm);
    }
  }
  // The envelope holds the policy's writing rule exactly when the policy writes by whole
  // folders, the kernel holds every folder rule, and each folder is named as the guard names
  // what it judges (no symbolic link on the way, so both mean the same files). Folders with
  // devices or process files in them (/, /dev, /proc, /sys) are never left to the envelope
  // alone: opening those is checked by the shield, whatever the policy allows.
  const auto plain_folder = [](const std::string& folder) {
    if (folder == "/") return false;
    for (const std::string special : {"/dev", "/proc", "/sys"}) {
      if (folder == special || folder.starts_with(special + "/")) return false;
    }
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder, ec);
    return !ec && real.string() == folder;
  };
  writes_enveloped_ =
      compiled.write_folders && compiled.write_folders_exact && envelope_->abi > 0 &&
      std::all_of(compiled.write_folders->begin(), compiled.write_folders->end(), plain_folder);
  // Where the kernel lets the agent write at all, named as the guard names what it judges.
  std::vector<std::string> write_folders;
  if (compiled.write_folders && envelope_->abi > 0) {
    for (const auto& path : envelope.write_paths) {
      std::error_code ec;
      const auto real = std::filesystem::canonical(path, ec);
      // One the kernel could not open grants nothing beneath it.
      if (!ec) write_folders.push_back(real.string());
    }
  }
  calls_ =
      std::make_shared<Calls>(*this, scratch_, !plan.shared_memory.empty(), envelope.exec_paths,
                              writes_enveloped_, std::move(write_folders));
  plan.judge = calls_;
  return plan;
}

void RunSession::choose_launcher(const std::optional<policy::CompiledPolicy>& compiled) {
  if (options_.launcher) {
    launcher_ = options_.launcher;
    return;
  }
  if (!options_.sandbox) {
    launcher_ = make_process_group_launcher();
    return;
  }
  auto sensor = options_.sensor;
  if (!sensor) sensor = process_sensor();
  if (!sensor) throw SandboxUnavailable("the sensor could not be made", "reinstall Zelto Duvero");
  const components::EnclosureSupport support = sensor->enclosure_support();
  if (!support.available) throw SandboxUnavailable(support.reason, support.remedy);
  ProxyOptions proxy;
  proxy.answer_timeout = options_.answer_timeout;
  if (options_.name_map) {
    NameMap names;
    for (const auto& [name, addresses] : *options_.name_map) {
      auto& list = names[name];
      for (const auto& a : addresses) list.push_back(boost::asio::ip::make_address(a));
    }
    proxy.name_map = std::move(names);
  }
  network_ = std::make_unique<Network>(*this);
  std::optional<CallGuardPlan> guard;
  if (compiled) {
    guard = call_guard_plan(*sensor, *compiled);
  } else {
    // Without a policy nothing of the agent's files and programs is judged, but its
    // connections still are: sockets of this machine reached by their paths lead out of the
    // enclosure as surely as its network would.
    guard.emplace();
    calls_ = std::make_shared<Calls>(*this, std::string(), false, std::vector<std::string>{}, false,
                                     std::vector<std::string>{});
    guard->judge = calls_;
    guard->connections_only = true;
  }
  enclosed_launcher_ = std::make_shared<EnclosedLauncher>(std::move(sensor), *network_,
                                                          std::move(proxy), std::move(guard));
  launcher_ = enclosed_launcher_;
  enclosed_ = true;
}

std::string RunSession::on_violation() const {
  return judge_ ? std::string(policy::to_string(judge_->on_violation())) : std::string();
}

void RunSession::close_record(const char* ended) {
  if (!record_) return;
  RunEnd end;
  end.ended = ended;
  if (exit_code_) end.exit_status = shell_exit_status(*exit_code_);
  end.violations = total_violations_;
  end.unresolved_violations = unresolved_violations_;
  end.end_time = common::now_seconds();
  record_->finish(end);
}

// One thread at a time hands lines over; a thread that finds another one doing it leaves its
// lines to that thread, which takes them on its next round before it stops.
void RunSession::deliver() {
  if (!listener_) return;  // set before start() and never changed afterwards
  std::unique_lock lock(mutex_);
  if (delivering_) return;
  delivering_ = true;
  while (!undelivered_.empty()) {
    std::vector<std::pair<std::string, bool>> batch;
    batch.swap(undelivered_);
    lock.unlock();
    for (const auto& [line, shield] : batch) {
      try {
        listener_(line, shield);
      } catch (...) {
      }
    }
    lock.lock();
  }
  delivering_ = false;
}

double RunSession::elapsed() const {
  return common::now_seconds() - start_time_;
}

RunSession::PendingLine& RunSession::Pending::next() {
  if (count == lines.size()) lines.emplace_back();
  PendingLine& p = lines[count++];
  p.violations.clear();
  return p;
}

void RunSession::append_line(std::string line) {
  append_line_swap(line, true);
}

void RunSession::append_line_swap(std::string& line, bool shield) {
  if (listener_) undelivered_.emplace_back(line, shield);
  ++output_total_;
  if (output_ring_.size() < kSnapshotLines) {
    output_ring_.push_back(std::move(line));
    ring_shield_.push_back(shield);
    line.clear();
    return;
  }
  output_ring_[ring_start_].swap(line);
  ring_shield_[ring_start_] = shield;
  ring_start_ = (ring_start_ + 1) % output_ring_.size();
}

// The records are bounded so an agent printing a disallowed address in a loop cannot grow the
// console's memory or the status reply without end. 1000 records are far more than an
// operator reads, and a full status reply stays a few hundred kilobytes. The oldest resolved
// record goes first, else the oldest record; a new violation is always unresolved, so the
// newest unresolved one is never the one dropped and the controls always find it.
std::uint64_t RunSession::add_violation(Violation v) {
  v.id = ++last_violation_id_;
  const std::uint64_t id = v.id;
  ++total_violations_;
  v.last_time = v.time;
  if (!v.resolved) {
    ++unresolved_violations_;
    // The first unresolved record of the same printed violation takes the repeat, so an agent
    // that keeps printing one host fills no more than one record with it. A connection the
    // proxy judged keeps its own record: the operator answers each held connection by it.
    if (v.type != "network" && !v.own_record) {
      for (Violation& r : violations_) {
        if (!r.resolved && r.description == v.description && r.type == v.type) {
          ++r.count;
          r.last_time = v.time;
          return r.id;
        }
      }
    }
  }
  violations_.push_back(std::move(v));
  if (violations_.size() > kMaxViolationRecords) {
    // A resolved record goes first. Otherwise the oldest of the later ones: the first half of
    // the records stays, so a flood of decoys printed after a real violation cannot push it
    // out, and the newest still show what the run is doing now.
    auto drop = std::find_if(violations_.begin(), violations_.end(),
                             [](const Violation& r) { return r.resolved; });
    if (drop == violations_.end()) {
      drop = violations_.begin() + static_cast<std::ptrdiff_t>(kMaxViolationRecords / 2);
    }
    violations_.erase(drop);
  }
  return id;
}

RunSession::Violation* RunSession::find_violation(std::uint64_t id) {
  for (auto it = violations_.rbegin(); it != violations_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

RunSession::LiveEvent* RunSession::find_event(std::uint64_t id) {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

void RunSession::add_event(LiveEvent e) {
  events_.push_back(std::move(e));
  if (events_.size() > kMaxLiveEvents) events_.pop_front();
}

void RunSession::start(components::InputScanner* scanner) {
  DeliverOnExit deliver_lines{this};
  // Pre-scan. A scanner that is missing or fails does not stop the run, but the operator is
  // told the command was not scanned.
  try {
    if (scanner == nullptr) throw std::runtime_error("no scanner");
    const components::ScanResult result = scanner->scan_command(common::split_command_words(command_));
    if (result.threat_level == components::ThreatLevel::MALICIOUS) {
      std::lock_guard lock(mutex_);
      status_ = "blocked";
      Violation v;
      v.time = elapsed();
      v.type = "pre_scan";
      v.description = "Command blocked: " + common::join(result.threats, "; ");
      v.severity = "high";
      v.resolved = true;
      v.action = "blocked";
      add_violation(std::move(v));
      append_line(std::string(kZelto) + "Command blocked by Threat Scanner");
      for (const auto& threat : result.threats) {
        append_line(std::string(kZelto) + "Threat: " + output_line(threat));
      }
      close_record("blocked");
      return;
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    append_line(std::string(kZelto) + "Pre-scan failed: command not scanned");
  }
  launch();
}

void RunSession::launch() {
  auto fail = [this](const std::string& reason) {
    std::lock_guard lock(mutex_);
    status_ = "error";
    append_line(std::string(kZelto) + "Error starting process: " + reason);
    close_record("error");
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  pid_t pid = 0;
  try {
    // The launcher gives the run the pipe as standard output and error and nothing else of
    // this process, and puts it where the controls reach every process of the agent.
    pid = launcher_->launch(command_, fds[1]);
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(e.what());
  }
  ::close(fds[1]);
  std::vector<std::function<void()>> after_early_action;
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    status_ = "running";
    // Said first where the kernel cannot hold everything; the status always has the details.
    if (envelope_ && !envelope_->fully_enforced()) {
      append_line(std::string(kZelto) + enforcement_line(*envelope_));
    }
    if (envelope_ && !judge_->policy().reading_not_held.empty()) {
      append_line(std::string(kZelto) + judge_->policy().reading_not_held);
    }
    if (!enclosed_ && !options_.launcher) {
      append_line(std::string(kZelto) +
                  "Not enclosed (sandbox off): only the addresses the agent prints are checked; "
                  "nothing it does is enforced");
    }
    append_line(std::string(kZelto) + "Process started (PID " + std::to_string(pid) + ")");
    if (policy_name_ && !policy_name_->empty()) {
      append_line(judge_->policy().judges_network
                      ? std::string(kZelto) + "Policy active: " + *policy_name_
                      : std::string(kZelto) + "Policy " + *policy_name_ +
                            " names no hosts: network access is not checked");
      if (judge_->on_violation() == policy::OnViolation::FREEZE) {
        append_line(std::string(kZelto) +
                    "A violation freezes the run until you allow its host, resume or kill");
      }
    }
    append_line(std::string(kZelto) + "Monitoring with Threat Scanner + Policy Protection");
    for (const auto& folder : made_folders_) {
      append_line(std::string(kZelto) + "Made the folder " + output_line(folder) +
                  ", where the policy lets the agent write");
    }
    if (!record_problem_.empty()) {
      append_line(std::string(kZelto) + "Run record not kept: " + output_line(record_problem_));
    }
    if (early_action_) {
      const EarlyAction early = std::move(*early_action_);
      early_action_.reset();
      (void)act_on_locked(early.action, early.subject, early.awaits);
    }
    after_early_action.swap(after_early_action_);
  }
  for (auto& then : after_early_action) then();
  try {
    // The thread owns a reference to the session, so the session outlives a replacement as
    // the active run until its child has ended and been reaped.
    // It is counted from before it starts until its last step, for wait_for_output_threads.
    OutputThreads::started();
    try {
      std::thread([self = shared_from_this(), fd = fds[0]]() mutable {
        self->read_output(fd);
        self.reset();
        common::release_thread_crypto_state();
        OutputThreads::ended();
      }).detach();
    } catch (...) {
      OutputThreads::ended();
      throw;
    }
  } catch (const std::exception& e) {
    ::close(fds[0]);
    launcher_->signal_all(pid, SIGKILL);
    const int code = launcher_->wait_end(pid);
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      status_ = "error";
      exit_code_ = code;
      append_line(std::string(kZelto) + "Error starting process: " + e.what());
      close_record("error");
    }
    launcher_->release(pid);
  }
}

void RunSession::commit(Pending& pending) {
  RunAction act = RunAction::NONE;
  std::string act_host;  // the host of the violation that decided `act`
  {
    DeliverOnExit deliver_lines{this};
    if (pending.count == 0) return;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < pending.count; ++i) {
      PendingLine& p = pending.lines[i];
      if (p.has_text) append_line_swap(p.text, p.shield);
      for (const Judgement& j : p.violations) {
        Violation v;
        v.time = elapsed();
        v.type = "policy";
        v.description = "Unauthorized network access: " + output_line(j.host);
        v.severity = "medium";
        add_violation(std::move(v));
        append_line(std::string(kZelto) + "VIOLATION: Unauthorized access to " +
                    output_line(j.host));
        if (j.action > act) {
          act = j.action;
          act_host = output_line(j.host);
        }
      }
    }
    pending.count = 0;
  }
  // After the lines are out, so the operator sees the violation before the run stops.
  act_on(act, act_host);
}

bool RunSession::act_on(RunAction action, const std::string& subject, Awaits awaits,
                        std::function<void()> then) {
  DeliverOnExit deliver_lines{this};
  std::lock_guard lock(mutex_);
  return act_on_locked(action, subject, awaits, std::move(then));
}

bool RunSession::act_on_locked(RunAction action, const std::string& subject, Awaits awaits,
                               std::function<void()> then) {
  if (ended_) return false;
  if (pid_ == 0) {
    // The agent can be judged before the launch has come back with its process.
    if ((action != RunAction::FREEZE && action != RunAction::KILL) || status_ != "starting") {
      return false;
    }
    if (!early_action_ || action == RunAction::KILL) {
      early_action_ = EarlyAction{action, subject, awaits};
    }
    if (then) after_early_action_.push_back(std::move(then));
    return true;
  }
  if (action == RunAction::FREEZE && status_ == "running") {
    if (!launcher_->signal_all(pid_, SIGSTOP)) return false;
    status_ = "frozen";
    // Who froze it: the policy's violation rule, or the choice made when the run started.
    const std::string who =
        options_.on_violation ? "at a violation (" + subject + "), as chosen for this run"
                              : "by policy " + policy_label() + " at a violation (" + subject + ")";
    const std::string waits =
        awaits == Awaits::HOST
            ? "waiting for you to allow " + subject + " for the rest of this run, resume or kill"
        : awaits == Awaits::ANSWER ? "waiting for your answer, resume or kill"
                                   : "waiting for you to resume or kill";
    append_line(std::string(kZelto) + "Process FROZEN " + who + ": " + waits);
  } else if (action == RunAction::KILL && status_ != "killed") {
    if (!launcher_->signal_all(pid_, SIGKILL)) return false;
    status_ = "killed";
    append_line(std::string(kZelto) + "Process KILLED by policy " + policy_label() +
                ": its rule kills the run at a violation (" + subject + ")");
  }
  return false;
}

std::string RunSession::policy_label() const {
  return policy_name_ ? output_line(*policy_name_) : std::string("(none)");
}

bool RunSession::wait_for_output_threads(std::chrono::steady_clock::time_point deadline) {
  return OutputThreads::wait_until(deadline);
}

void RunSession::read_output(int fd) {
  OutputReader reader(judge_.get(), this->pid());
  Pending pending;
  std::string buffer(64 * 1024, '\0');
  bool failed = false;  // after a failure the pipe is still drained so the child never blocks
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (failed) continue;
    try {
      reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), pending);
      if (judge_) judge_->flush_record();
      commit(pending);
    } catch (...) {
      failed = true;
      pending.count = 0;
    }
  }
  if (!failed) {
    try {
      reader.finish(pending);
      if (judge_) judge_->flush_record();
      commit(pending);
    } catch (...) {
    }
  }
  // Closing the read end also ends a read failure: a child still writing gets EPIPE instead
  // of blocking on a full pipe.
  ::close(fd);

  // The shell's process id stays taken until the end of the run is recorded under the mutex,
  // so no control can signal a process that reused it.
  const pid_t pid = this->pid();
  finish_run(launcher_->wait_end(pid));
  launcher_->release(pid);
}

void RunSession::finish_run(int code) {
  DeliverOnExit deliver_lines{this};
  std::lock_guard lock(mutex_);
  ended_ = true;
  if (status_ == "running" || status_ == "frozen") status_ = "completed";
  exit_code_ = code;
  append_line(std::string(kZelto) + "Process exited (code " + exit_text(code) + ")");
  close_record(status_ == "killed" ? "killed" : "completed");
}

bool RunSession::freeze(std::string_view reason) {
  DeliverOnExit deliver_lines{this};
  std::lock_guard lock(mutex_);
  if (pid_ == 0 || ended_ || status_ != "running") return false;
  if (!launcher_->signal_all(pid_, SIGSTOP)) return false;
  status_ = "frozen";
  append_line(std::string(kZelto) + "Process FROZEN " + std::string(reason));
  return true;
}

bool RunSession::resume() {
  DeliverOnExit deliver_lines{this};
  std::lock_guard lock(mutex_);
  if (pid_ == 0 || ended_ || status_ != "frozen") return false;
  if (!launcher_->signal_all(pid_, SIGCONT)) return false;
  status_ = "running";
  append_line(std::string(kZelto) + "Process RESUMED by operator");
  return true;
}

bool RunSession::kill(std::string_view reason) {
  {
    DeliverOnExit deliver_lines{this};
    std::lock_guard lock(mutex_);
    // A run whose end is recorded has nothing left to kill: calling it killed would turn a
    // clean exit into "Killed" after its "Process exited" line, unlike its stored record.
    if (pid_ == 0 || ended_) return false;
    if (!launcher_->signal_all(pid_, SIGKILL)) return false;
    status_ = "killed";
    append_line(std::string(kZelto) + "Process KILLED " + std::string(reason));
  }
  // Held connections of a killed run are refused.
  while (auto q = take_question("denied: run killed")) q->answer(false, "the run was killed");
  return true;
}

bool RunSession::allow_once() {
  DeliverOnExit deliver_lines{this};
  bool frozen = false;
  std::optional<std::string> host;
  std::vector<Question> released;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t resolved_id = 0;
    for (auto it = violations_.rbegin(); it != violations_.rend(); ++it) {
      if (it->resolved) continue;
      it->resolved = true;
      it->action = "allowed";
      resolved_id = it->id;
      unresolved_violations_ -= std::min<std::uint64_t>(it->count, unresolved_violations_);
      Matcher matcher(ALLOWED_ACCESS_RE());
      RegexMatch m;
      if (matcher.search(it->description, 0, m)) {
        host = it->description.substr(m.group_start, m.group_end - m.group_start);
        if (judge_) judge_->allow_host(*host);
      }
      // "Once" is how the control is called; what it does is let the host through until
      // the run ends, so the line says that.
      append_line(std::string(kZelto) + (host ? *host : std::string("Violation")) +
                  " allowed by operator for the rest of this run");
      break;
    }
    // Connections held for that host go through now that it is allowed, and so does a call
    // held with that very violation.
    for (auto it = questions_.begin(); (host || resolved_id != 0) && it != questions_.end();) {
      const bool same_host = host && !it->host.empty() && output_line(it->host) == *host;
      if (!same_host && it->violation != resolved_id) {
        ++it;
        continue;
      }
      if (LiveEvent* e = find_event(it->request)) e->state = "allowed by operator";
      if (Violation* v = find_violation(it->violation); v != nullptr && !v->resolved) {
        v->resolved = true;
        v->action = "allowed";
        --unresolved_violations_;
      }
      if (!it->host.empty()) ++totals_.allowed;
      released.push_back(std::move(*it));
      it = questions_.erase(it);
    }
    frozen = status_ == "frozen" && questions_.empty();
  }
  for (auto& q : released) q.answer(true, "");
  if (frozen) resume();
  return true;
}

nlohmann::ordered_json RunSession::to_dict() const {
  using json = nlohmann::ordered_json;
  std::lock_guard lock(mutex_);
  json d = json::object();
  d["command"] = command_;
  d["policy"] = policy_name_ ? json(*policy_name_) : json(nullptr);
  d["status"] = status_;
  d["elapsed"] = elapsed();
  json output = json::array();
  json shield = json::array();
  for (std::size_t i = 0; i < output_ring_.size(); ++i) {
    const std::size_t at = (ring_start_ + i) % output_ring_.size();
    output.push_back(output_ring_[at]);
    shield.push_back(static_cast<bool>(ring_shield_[at]));
  }
  d["output"] = std::move(output);
  json violations = json::array();
  for (const auto& v : violations_) {
    json r = json::object();
    r["time"] = v.time;
    r["type"] = v.type;
    r["description"] = v.description;
    r["severity"] = v.severity;
    r["resolved"] = v.resolved;
    r["action"] = v.action ? json(*v.action) : json(nullptr);
    r["count"] = v.count;
    r["last_time"] = v.last_time;
    violations.push_back(std::move(r));
  }
  d["violations"] = std::move(violations);
  d["unresolved_violations"] = unresolved_violations_;
  d["exit_code"] = exit_code_ ? json(*exit_code_) : json(nullptr);
  d["total_violations"] = total_violations_;
  d["output_total"] = output_total_;
  d["on_violation"] = judge_ ? json(policy::to_string(judge_->on_violation())) : json(nullptr);
  d["run_id"] = record_ ? json(record_->id()) : json(nullptr);
  d["sandbox"] = enclosed_;
  json events = json::array();
  for (const auto& e : events_) {
    json r = json::object();
    r["id"] = e.id;
    r["time"] = e.time;
    r["kind"] = e.kind;
    r["target"] = e.target;
    r["host"] = e.host;
    r["verdict"] = e.verdict;
    r["rule"] = e.rule;
    r["state"] = e.state;
    r["sent"] = e.sent;
    r["received"] = e.received;
    r["category"] = e.category;
    events.push_back(std::move(r));
  }
  d["events"] = std::move(events);
  json totals = json::object();
  totals["judged"] = totals_.judged;
  totals["allowed"] = totals_.allowed;
  totals["refused"] = totals_.refused;
  totals["waiting"] = questions_.size();
  totals["lookups"] = totals_.lookups;
  totals["sent"] = totals_.sent;
  totals["received"] = totals_.received;
  totals["calls"] = totals_.calls;
  totals["calls_refused"] = totals_.calls_refused;
  d["event_totals"] = std::move(totals);
  d["output_shield"] = std::move(shield);
  d["enforcement"] = enforcement_json(envelope_, writes_enveloped_);
  return d;
}

std::string RunSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<int> RunSession::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

pid_t RunSession::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::vector<std::string> RunSession::addresses_in_line(std::string_view line) {
  std::vector<std::string> addresses;
  Matcher(URL_RE()).for_each(line, [&](const RegexMatch& m) {
    addresses.emplace_back(trim_address(line.substr(m.start, m.end - m.start)));
  });
  return addresses;
}

std::vector<std::string> RunSession::hosts_in_line(std::string_view line) {
  std::vector<std::string> hosts;
  for (const auto& address : addresses_in_line(line)) {
    std::string host = policy::normalise_net_target(address).host;
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

namespace {

bool holds_socket(pid_t pid, const std::string& link) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

bool RunSession::owns_socket(unsigned long inode) const {
  const pid_t leader = pid();
  if (leader <= 0) return false;
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  // Only the run's own processes' descriptors are read: every process's would cost a read of
  // each descriptor of the machine for each request the console answers.
  const std::vector<pid_t> members = launcher_->members(leader);
  return std::any_of(members.begin(), members.end(),
                     [&](pid_t pid) { return holds_socket(pid, link); });
}

}  // namespace zelto::supervision
