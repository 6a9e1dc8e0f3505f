// A supervised run's program starts, file writes and deletions and privilege calls, as the
// sensor's guard reports them: each is judged by the run's RunJudge (with a deadline: a call
// the evaluator cannot answer in time is denied), shown in the run's live table, kept in its
// record, and answered as the verdict and the policy say. DENY fails the call inside the agent
// (EPERM) and leaves a violation; KILL ends the run; QUARANTINE, or any violation under a
// freezing policy, freezes the run with the call held until the operator answers.
#include "run_calls.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>  // RENAME_EXCHANGE
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "enclosed_launcher.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/policy/normalise.hpp"

namespace zelto::supervision {

namespace {

constexpr const char* kZelto = "[ZELTO] ";
// An exec's arguments kept in its event: enough to read what ran, bounded for the record.
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 512;

using components::SyscallCategory;
using components::SyscallVerdict;

// What the call did, as the run's lines and violations name it.
std::string what_of(const components::SyscallEvent& call) {
  switch (call.category) {
    case SyscallCategory::process_exec:
      return "program start";
    case SyscallCategory::file_write:
      return "file write";
    case SyscallCategory::file_delete:
      return "file delete";
    case SyscallCategory::privilege_escalation:
      return "privilege call";
    case SyscallCategory::net_connect:
      return "direct connection";
  }
  return "call";
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The call's object as the lines show it: the path (with where a rename or link came from),
// or the call's name for a privilege call.
std::string object_of(const components::SyscallEvent& call) {
  if (call.category == SyscallCategory::privilege_escalation) return call.call;
  std::string text = common::sanitize_utf8(call.path);
  if (!call.source_path.empty() && call.category == SyscallCategory::file_write &&
      (call.call.starts_with("rename") || call.call.starts_with("link"))) {
    text += " (from " + common::sanitize_utf8(call.source_path) + ")";
  }
  return text;
}

// Whether `path` names something in the file system the process `pid` sees.
bool exists_for(pid_t pid, const std::string& path) {
  struct stat st {};
  const std::string seen = "/proc/" + std::to_string(pid) + "/root" + path;
  return ::stat(seen.c_str(), &st) == 0;
}

// Whether `pid` has a controlling terminal (the seventh field of /proc/<pid>/stat, after the
// command name in parentheses, which may itself hold any character). Unknown counts as yes,
// which leaves the call to the policy.
bool has_terminal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return true;
  std::istringstream fields(line.substr(end + 1));
  std::string state;
  long parent = 0, group = 0, session = 0, terminal = 0;
  if (!(fields >> state >> parent >> group >> session >> terminal)) return true;
  return terminal != 0;
}

// Whether `path` names the dynamic loader: glibc's ld-linux-*.so.N, ld64.so.N and ld.so.N
// (the file itself ld-2.NN.so before glibc 2.34), musl's ld-musl-*.so.1.
bool is_dynamic_loader(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return (name.starts_with("ld-") || name.starts_with("ld64.so") || name.starts_with("ld.so")) &&
         name.find(".so") != std::string_view::npos;
}

// Where among the loader's arguments the program it runs is named; none when it runs none
// (it only lists or checks a program's libraries, or prints its help).
std::optional<std::size_t> loaded_program_index(const std::vector<std::string>& arguments) {
  static constexpr std::string_view kTakesValue[] = {
      "--library-path", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask", "--inhibit-rpath",
      "--audit",        "--preload",              "--argv0"};
  static constexpr std::string_view kRunsNothing[] = {
      "--list", "--verify", "--help", "--version", "--list-tunables", "--list-diagnostics"};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (std::find(std::begin(kTakesValue), std::end(kTakesValue), a) != std::end(kTakesValue)) {
      ++i;
    } else if (std::find(std::begin(kRunsNothing), std::end(kRunsNothing), a) !=
               std::end(kRunsNothing)) {
      return std::nullopt;
    } else if (a != "--inhibit-cache") {
      return i;
    }
  }
  return std::nullopt;
}

std::string rule_text(const policy::PolicyDecision& d) {
  return d.rule_matched ? d.rule_matched->str() : std::string();
}

}  // namespace

policy::SyscallCategory policy_category(SyscallCategory category) {
  switch (category) {
    case SyscallCategory::process_exec:
      return policy::SyscallCategory::PROCESS_EXEC;
    case SyscallCategory::file_write:
      return policy::SyscallCategory::FILE_WRITE;
    case SyscallCategory::file_delete:
      return policy::SyscallCategory::FILE_DELETE;
    case SyscallCategory::privilege_escalation:
      return policy::SyscallCategory::PRIVILEGE_ESCALATION;
    case SyscallCategory::net_connect:
      return policy::SyscallCategory::NET_CONNECT;
  }
  return policy::SyscallCategory::PRIVILEGE_ESCALATION;
}

RunSession::Calls::Calls(RunSession& session, std::string scratch, bool own_shared_memory,
                         std::vector<std::string> exec_folders, bool writes_enveloped,
                         std::vector<std::string> write_folders)
    : session_(session),
      scratch_(std::move(scratch)),
      own_shared_memory_(own_shared_memory),
      exec_folders_(std::move(exec_folders)),
      writes_enveloped_(writes_enveloped),
      write_folders_(std::move(write_folders)) {}

policy::SyscallEvent RunSession::Calls::event_for(const components::SyscallEvent& call) const {
  policy::SyscallEvent event;
  event.timestamp = common::now_seconds();
  event.category = policy_category(call.category);
  event.target = call.category == SyscallCategory::privilege_escalation
                     ? call.call
                     : common::sanitize_utf8(call.path);
  event.pid = call.pid;
  event.details = nlohmann::json::object();
  event.details["call"] = call.call;
  if (call.flags != 0) event.details["flags"] = call.flags;
  if (!call.source_path.empty()) event.details["source"] = common::sanitize_utf8(call.source_path);
  if (call.category == SyscallCategory::process_exec) {
    nlohmann::json arguments = nlohmann::json::array();
    for (std::size_t i = 0; i < call.arguments.size() && i < kMaxArguments; ++i) {
      arguments.push_back(
          common::sanitize_utf8(std::string_view(call.arguments[i]).substr(0, kMaxArgumentBytes)));
    }
    event.details["arguments"] = std::move(arguments);
    if (call.under_writable_folder) event.details["under_writable_folder"] = true;
  }
  // The evaluator's ransomware check reads this from a write's details.
  if (call.content_entropy >= 0.0) event.details["entropy"] = call.content_entropy;
  return event;
}

bool RunSession::Calls::own_file(const components::SyscallEvent& call) const {
  if (call.category != SyscallCategory::file_write &&
      call.category != SyscallCategory::file_delete) {
    return false;
  }
  static constexpr std::string_view kDevices[] = {"/dev/null", "/dev/zero", "/dev/full"};
  if (std::find(std::begin(kDevices), std::end(kDevices), call.path) != std::end(kDevices)) {
    return call.source_path.empty();
  }
  const auto within = [&](const std::string& path) {
    return (!scratch_.empty() && (path == scratch_ || path.starts_with(scratch_ + "/"))) ||
           (own_shared_memory_ && path.starts_with("/dev/shm/"));
  };
  return within(call.path) &&
         (call.source_path.empty() || within(call.source_path) || call.call.starts_with("symlink"));
}

bool RunSession::Calls::beyond_envelope(const components::SyscallEvent& call) const {
  if (write_folders_.empty()) return false;
  if (call.category != SyscallCategory::file_write &&
      call.category != SyscallCategory::file_delete) {
    return false;
  }
  const auto inside = [&](const std::string& path) {
    if (own_shared_memory_ && path.starts_with("/dev/shm/")) return true;
    return std::any_of(write_folders_.begin(), write_folders_.end(), [&](const std::string& f) {
      return f == "/" || path == f || path.starts_with(f + "/");
    });
  };
  // Both names of a rename or a hard link are written; a symbolic link's text is not a path.
  const bool two_names = !call.source_path.empty() && !call.call.starts_with("symlink");
  return !inside(call.path) || (two_names && !inside(call.source_path));
}

std::optional<components::SyscallEvent> RunSession::Calls::source_refused(
    const components::SyscallEvent& call) const {
  if (call.category != SyscallCategory::file_write || call.source_path.empty()) return {};
  const bool rename = call.call.starts_with("rename");
  if (!rename && !call.call.starts_with("link")) return {};
  const bool deletes = rename && (call.flags & RENAME_EXCHANGE) == 0;
  components::SyscallEvent source = call;
  source.category = deletes ? SyscallCategory::file_delete : SyscallCategory::file_write;
  source.path = call.source_path;
  source.source_path.clear();
  if (own_file(source) || session_.judge_->rules_allow(policy_category(source.category),
                                                      common::sanitize_utf8(source.path))) {
    return {};
  }
  return source;
}

bool RunSession::Calls::writable_by_agent(const std::string& path) const {
  const auto within = [&](const std::string& folder) {
    return !folder.empty() &&
           (folder == "/" || path == folder || path.starts_with(folder + "/"));
  };
  return within(scratch_) || (own_shared_memory_ && within("/dev/shm")) ||
         std::any_of(write_folders_.begin(), write_folders_.end(), within);
}

RunSession::Calls::LoadedProgram RunSession::Calls::loaded_program(
    const components::SyscallEvent& call) const {
  LoadedProgram out;
  if (call.category != SyscallCategory::process_exec || !is_dynamic_loader(call.path)) {
    return out;
  }
  const auto index = loaded_program_index(call.arguments);
  if (!index) return out;
  const std::string& named = call.arguments[*index];
  components::SyscallEvent start = call;
  start.arguments.assign(call.arguments.begin() + static_cast<std::ptrdiff_t>(*index),
                         call.arguments.end());
  start.through_descriptor = false;
  start.path = named;
  if (named.find('/') == std::string::npos) {
    // The loader looks a bare name up along library folders the agent may have chosen.
    out.refusal = "a program named to the loader without its folder";
  } else if (named == ".." || named.starts_with("../") || named.ends_with("/..") ||
             named.find("/../") != std::string::npos) {
    out.refusal = "a program named to the loader through '..'";
  } else {
    std::string absolute = named;
    if (named.front() != '/') {
      char cwd[4096];
      const std::string link = "/proc/" + std::to_string(call.pid) + "/cwd";
      const ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
      if (n <= 0) {
        out.refusal = "the caller's working folder cannot be read";
        out.start = std::move(start);
        return out;
      }
      absolute = std::string(cwd, static_cast<std::size_t>(n)) + "/" + named;
    }
    std::error_code error;
    const std::filesystem::path lexical = std::filesystem::path(absolute).lexically_normal();
    const std::filesystem::path found = std::filesystem::canonical(lexical, error);
    start.path = error ? lexical.string() : found.string();
    const auto under = [](const std::string& path, const char* folder) {
      return path.starts_with(std::string(folder) + "/");
    };
    if (under(lexical.string(), "/proc") || under(lexical.string(), "/dev") ||
        under(start.path, "/proc")) {
      // A descriptor's name (/proc/self/fd/N, /dev/fd/N) means the agent's descriptor to the
      // loader and this process's here.
      start.path = lexical.string();
      out.refusal = "a program named to the loader through /proc or /dev";
    } else if (writable_by_agent(lexical.string()) || writable_by_agent(start.path)) {
      // The loader opens the name after the check: a name in a folder the agent can change
      // could then be another program.
      out.refusal = "run through the loader from a folder the agent can write";
    }
  }
  out.start = std::move(start);
  return out;
}

SyscallVerdict RunSession::Calls::judge(const components::SyscallEvent& asked,
                                        components::HoldTicket ticket) {
  RunSession& s = session_;
  // Where the envelope holds the policy's writing rule, any file it lets the agent write
  // would be allowed here too.
  const auto allowed = [&] {
    return writes_enveloped_ && asked.category == SyscallCategory::file_write
               ? SyscallVerdict::allow_within_envelope()
               : SyscallVerdict::allow();
  };
  if (own_file(asked)) return allowed();
  if (!s.judge_) return SyscallVerdict::allow();  // no policy: nothing is judged

  // A rename or link whose source the policy keeps (renaming a .pdf into the .csv name a
  // policy lets the agent write would delete the .pdf) is judged as what it does to the
  // source.
  const std::optional<components::SyscallEvent> as_source = source_refused(asked);
  // A program run by the dynamic loader is judged as a start of that program.
  const LoadedProgram loaded = loaded_program(asked);
  const components::SyscallEvent& call = loaded.start ? *loaded.start
                                         : as_source  ? *as_source
                                                      : asked;
  // A program that is not there fails as the kernel would fail it, unjudged and unrecorded: a
  // search along PATH tries the name in one folder after another (/usr/local/bin/curl,
  // /usr/sbin/curl, ...), and only the program found is the one started. Answered here rather
  // than left to the kernel, which would look the name up again: a link made there in between
  // would start unjudged.
  if (call.category == SyscallCategory::process_exec && !call.through_descriptor &&
      loaded.refusal.empty() && !exists_for(call.pid, call.path)) {
    std::lock_guard lock(s.mutex_);
    ++s.totals_.calls;
    return SyscallVerdict::deny(ENOENT);
  }
  policy::SyscallEvent event = event_for(call);
  if (as_source) event.details["to"] = common::sanitize_utf8(asked.path);
  if (loaded.start) event.details["loader"] = common::sanitize_utf8(asked.path);
  std::optional<Judgement> j;
  std::string failure;
  // A program the envelope does not let start is refused here, where the run can record it.
  const bool startable = call.category != SyscallCategory::process_exec ||
                         std::any_of(exec_folders_.begin(), exec_folders_.end(),
                                     [&](const std::string& folder) {
                                       return folder == "/" || call.path == folder ||
                                              call.path.starts_with(folder + "/");
                                     });
  // /dev/tty is the caller's controlling terminal. An enclosed agent starts without one, in a
  // session of its own, and the operator's terminals are not in its /dev; shells open it for
  // writing as they start (bash does). Without a terminal of its own the kernel fails that open
  // whatever the policy says: answered the same, recorded, but no violation for the operator.
  // An agent that made a terminal of its own (a pseudo-terminal the policy let it open) is
  // judged as any writer.
  const bool no_terminal = call.category == SyscallCategory::file_write &&
                           call.path == "/dev/tty" && call.source_path.empty() &&
                           !has_terminal(call.pid);
  const bool quiet = !startable || no_terminal || !loaded.refusal.empty();
  if (!loaded.refusal.empty()) {
    failure = loaded.refusal;
  } else if (!startable) {
    // The kernel would refuse it too, silently: said here, so the run records it.
    failure = "not in the folders programs may start from";
  } else if (no_terminal) {
    failure = "the agent has no terminal";
  } else {
    try {
      // A busy agent's allowed calls reach the record in blocks; a violation is written at
      // once.
      j = s.judge_->judge_until(event, std::chrono::steady_clock::now() + kCallJudgeDeadline, true);
      if (!j) failure = "no verdict in time";
    } catch (const std::exception& e) {
      failure = std::string("cannot be judged: ") + e.what();
    }
  }
  int error = EPERM;
  if (!j) {
    // As the kernel refuses it (EACCES), so a search along PATH goes on to the next folder.
    if (!startable || !loaded.refusal.empty()) error = EACCES;
    if (no_terminal) error = ENXIO;
    // A deny is always safe.
    j.emplace();
    j->violation = true;
    j->action = RunAction::REPORT;
    j->decision.verdict = policy::Verdict::DENY;
    j->decision.rule_matched = policy::SharedText(failure);
    if (s.judge_) s.judge_->record_refusal(event, failure, "the shield");
  }

  if (!j->violation) {
    // Counted and kept in the record; the live table keeps its rows for what was refused or
    // held, so a busy agent's allowed calls never push its connections out of it.
    std::lock_guard lock(s.mutex_);
    ++s.totals_.calls;
    return allowed();
  }

  LiveEvent live;
  live.id = kCallEventIdBase + ticket;
  live.time = s.elapsed();
  live.kind = call.call;
  live.category = std::string(policy::to_string(event.category));
  const std::string object =
      as_source ? common::sanitize_utf8(call.path) +
                      (call.category == SyscallCategory::file_delete ? " (renamed to "
                       : call.call.starts_with("rename")             ? " (exchanged with "
                                                                     : " (linked as ") +
                      common::sanitize_utf8(asked.path) + ")"
                : object_of(call);
  live.target = object;
  live.verdict = std::string(policy::to_string(j->decision.verdict));
  live.rule = common::sanitize_utf8(rule_text(j->decision));

  // The operator is asked only where the answer can matter: a write the kernel's envelope
  // refuses whatever anyone answers is refused at once (a violation still, and the run still
  // freezes when its policy says so).
  const bool hold = j->action == RunAction::FREEZE && !beyond_envelope(asked);
  const std::string what = what_of(call);
  {
    DeliverOnExit deliver_lines{&s};
    std::lock_guard lock(s.mutex_);
    // A program outside the program folders is refused by the kernel whatever anyone answers,
    // and a search along PATH meets such folders as a matter of course (~/.local/bin); so is a
    // terminal the agent does not have: kept in the record, the table and the output, but no
    // violation for the operator. Every shell the agent starts asks for the terminal: after
    // the first time that is only counted and recorded, so it cannot crowd the output and the
    // table.
    if (no_terminal && terminal_said_) {
      ++s.totals_.calls;
      ++s.totals_.calls_refused;
      return SyscallVerdict::deny(error);
    }
    if (no_terminal) terminal_said_ = true;
    std::uint64_t id = 0;
    if (!quiet) {
      Violation v;
      v.time = s.elapsed();
      v.type = live.category;
      v.description = capitalised(what) + " refused: " + object + " (" + live.rule + ")";
      v.severity = j->action == RunAction::KILL ? "high" : "medium";
      v.own_record = hold;
      id = s.add_violation(std::move(v));
    }
    ++s.totals_.calls;
    if (!hold) ++s.totals_.calls_refused;
    live.state = hold ? "waiting" : "refused";
    const std::uint64_t request = live.id;
    s.add_event(std::move(live));
    s.append_line(std::string(kZelto) +
                  (!quiet ? "VIOLATION: " + what + (hold ? " held: " : " refused: ")
                          : "Refused by the shield: " + what + ": ") +
                  object + " (" + common::sanitize_utf8(rule_text(j->decision)) + ")");
    if (hold) {
      Question q;
      q.request = request;
      q.violation = id;
      q.host = "";
      q.what = what + " " + object;
      q.answer = [launcher = s.enclosed_launcher_, ticket](bool allowed, const std::string&) {
        if (launcher) {
          launcher->answer_call(ticket, allowed ? SyscallVerdict::allow() : SyscallVerdict::deny());
        }
      };
      s.questions_.push_back(std::move(q));
      s.append_line(
          std::string(kZelto) + capitalised(what) + " " + object +
          " waits for your answer: allow it once or deny it (refused without an answer "
          "in " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(s.options_.answer_timeout).count()) +
          " s)");
    }
  }
  // After the lines are out, so the operator sees the violation before the run stops.
  // A freeze or kill that waits for the launch to come back holds a refused call meanwhile, so
  // the agent does not go on past it: once the run is frozen the call is refused (a kill fails
  // it; the time limit denies it should neither come).
  std::function<void()> refuse_when_frozen;
  if (!hold && j->action == RunAction::FREEZE) {
    refuse_when_frozen = [launcher = s.enclosed_launcher_, ticket, error] {
      if (launcher) launcher->answer_call(ticket, SyscallVerdict::deny(error));
    };
  }
  const bool deferred =
      s.act_on(j->action, what + " " + object, hold ? Awaits::ANSWER : Awaits::OPERATOR,
               std::move(refuse_when_frozen));
  const auto answer_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(s.options_.answer_timeout);
  if (hold) {
    // An operator who answered between the question and the freeze found nothing to resume.
    s.resume_when_answered();
    return SyscallVerdict::hold(answer_timeout);
  }
  if (deferred) return SyscallVerdict::hold(answer_timeout);
  return SyscallVerdict::deny(error);
}

void RunSession::Calls::refused(const components::SyscallEvent& call, int error,
                                const std::string& reason) {
  RunSession& s = session_;
  const policy::SyscallEvent event = event_for(call);
  const std::string why = reason + " (" + std::strerror(error) + ")";
  if (s.judge_) s.judge_->record_refusal(event, why, "the guard");
  const std::string category(policy::to_string(event.category));
  DeliverOnExit deliver_lines{&s};
  std::lock_guard lock(s.mutex_);
  Violation v;
  v.time = s.elapsed();
  v.type = category;
  v.description = capitalised(what_of(call)) + " refused: " + object_of(call) + " (" + why + ")";
  v.severity = "high";
  // Refused by the guard or the kernel whatever anyone answers: nothing is left for the
  // operator, but the attempt stays on the record.
  v.resolved = true;
  v.action = "refused";
  s.add_violation(std::move(v));
  LiveEvent live;
  live.id = 0;
  live.time = s.elapsed();
  live.kind = call.call;
  live.category = category;
  live.target = object_of(call);
  if (call.category == SyscallCategory::net_connect) {
    live.host = policy::normalise_net_target(event.target).host;
  }
  live.verdict = "DENY";
  live.rule = why;
  live.state = "refused";
  s.add_event(std::move(live));
  ++s.totals_.calls;
  ++s.totals_.calls_refused;
  s.append_line(std::string(kZelto) + "Refused by the shield: " + what_of(call) + ": " +
                object_of(call) + " (" + why + ")");
}

void RunSession::Calls::unanswered(const components::SyscallEvent& call,
                                   components::HoldTicket ticket) {
  RunSession& s = session_;
  {
    DeliverOnExit deliver_lines{&s};
    if (!s.take_question("denied: no answer", kCallEventIdBase + ticket)) return;
    std::lock_guard lock(s.mutex_);
    s.append_line(std::string(kZelto) + "No answer for the " + what_of(call) + " " +
                  object_of(call) + " in time: refused");
  }
  s.resume_when_answered();
}

}  // namespace zelto::supervision
