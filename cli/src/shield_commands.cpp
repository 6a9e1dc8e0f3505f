// `zelto shield run [--policy NAME] [--on-violation report|freeze] [--no-sandbox]
// [--require-enforcement] [--] CMD
// [ARGS...]`: runs an agent command under the same supervision as the console's Run tab, in the
// terminal: enclosed, its connections and lookups judged, unless --no-sandbox says otherwise.
//
// The command's words are joined back into one shell command line, each quoted for /bin/sh, so
// the program runs exactly the words the user typed. The run's lines (the child's output and
// the "[ZELTO] " lines) go to standard output as they arrive; the launcher's own messages go to
// standard error. On a terminal, single keys drive the run, the child's input is /dev/null (the
// keys are for the shield, not for the agent), and the terminal mode is restored on every way
// out. Exit status: the child's, 128 + signal when a signal ended it, 3 when the pre-scan
// blocked the command or a violation was left unanswered, 2 for usage errors, 1 when the command could not be started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "shield_text.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/components/vindle.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::cli {
namespace {

using supervision::RunSession;

constexpr const char* kKeyHint =
    "[ZELTO] Keys: f freeze, r resume, k kill, a allow the violation's host for the rest of the "
    "run; for a connection or call waiting for your answer: o allow it once, s allow its host "
    "and save it to the policy, d deny it; q kill and quit, Ctrl+C kill the run, h this help";

constexpr const char* kNothingWaits = "[ZELTO] No connection or call is waiting for an answer";

// How long a killed run may take to report its end before the launcher leaves anyway (a
// process that left the run's process group can keep the output pipe open).
constexpr auto kEndAfterKill = std::chrono::seconds(3);

// Writes all of `text` to `fd`; gives up silently when the reader is gone.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts a terminal into single-key mode (no line editing, no echo, no signal keys: Ctrl+C
// arrives as a byte) and restores the saved mode when destroyed.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  void restore() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Blocks the stop signals in this thread (and the threads it starts: the run's reader) and
// reads them from a descriptor instead; the mask is put back when destroyed. The child's own
// signal mask is reset by the run session.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalWatch() {
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int fd() const { return fd_; }
  // The signal number read, or 0.
  int take() const {
    signalfd_siginfo info{};
    if (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    return 0;
  }

 private:
  sigset_t set_{}, old_{};
  int fd_ = -1;
};

// What the listener shares with the key loop.
struct RunView {
  std::mutex out_mutex;  // one writer at a time on stdout and stderr
  bool colour = false;
  bool terminal_out = false;
  bool keys = false;  // single keys drive the run
  std::atomic<std::uint64_t> delivered{0};
  // The shield's last line asked for an answer: the freeze that follows it needs no keys of
  // its own (lines are delivered one at a time, in order).
  bool asked = false;
  int wake_write = -1;

  RunView() = default;
  RunView(const RunView&) = delete;
  RunView& operator=(const RunView&) = delete;
  ~RunView() {
    if (wake_write >= 0) ::close(wake_write);
  }

  void message(std::string_view text) {
    std::lock_guard lock(out_mutex);
    write_all(STDERR_FILENO, std::string(text) + "\n");
  }
};

// The listener: prints each line. A run that the policy freezes at a violation, or a connection
// or call held for an answer, says so in its own line; on a terminal the keys that answer it
// follow.
void on_line(RunView& view, const std::string& line, bool from_shield) {
  {
    std::lock_guard lock(view.out_mutex);
    write_all(STDOUT_FILENO,
              render_run_line(line, from_shield, view.terminal_out, view.colour) + "\n");
  }
  ++view.delivered;
  const bool question = from_shield && line.find(" waits for your answer: ") != std::string::npos;
  const bool asked = std::exchange(view.asked, question);
  if (view.keys && !asked && from_shield && line.starts_with("[ZELTO] Process FROZEN ") &&
      line.find(" at a violation (") != std::string::npos) {
    // A host can be allowed for the rest of the run; a call only resumed past.
    view.message(line.find(": waiting for you to allow ") != std::string::npos
                     ? "[ZELTO] Keys: a allows the host for the rest of the run and resumes, r "
                       "resumes, k kills"
                     : "[ZELTO] Keys: r resumes, k kills");
  }
  if (view.keys && question) {
    view.message(line.starts_with("[ZELTO] Connection to ")
                     ? "[ZELTO] Keys: o allows it once, a allows the host for the rest of the run, "
                       "s allows the host and saves it to the policy, d denies it, k kills"
                     : "[ZELTO] Keys: o allows it once, d denies it, k kills");
  }
  // Wake the key loop so it can see the end of the run.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(view.wake_write, &byte, 1);
}

// Lets the run go when the command ends and waits, briefly, until it has gone. The session's
// last reference may sit with its output thread for a moment after the run ended, and its
// record hands the run's last records (its end above all) to the colony, or to the outbox for
// the colony agent, only when it goes: a process that ended first would lose them.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::shared_ptr<RunSession>& session) : session_(session) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (!session_) return;
    const bool ended = session_->exit_code().has_value();
    session_.reset();
    if (!ended) return;  // a run left behind keeps its thread: nothing to wait for
    // The colony's own wait for its servers is bounded (a publish waits at most a few seconds).
    RunSession::wait_for_output_threads(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

 private:
  std::shared_ptr<RunSession>& session_;
};

// True once the child has ended and every line of the run has been printed.
bool run_finished(const RunView& view, const RunSession& session) {
  if (!session.exit_code()) return false;
  const auto snapshot = session.to_dict();
  return !snapshot["exit_code"].is_null() &&
         snapshot["output_total"].get<std::uint64_t>() == view.delivered.load();
}

std::string saved_policy_names() {
  std::vector<std::string> names;
  try {
    for (const auto& entry : policy::list_saved_policies()) {
      names.push_back(entry["name"].get<std::string>());
    }
  } catch (const std::exception&) {
  }
  return names.empty() ? std::string("none yet") : common::join(names, ", ");
}

struct ShieldOptions {
  std::optional<std::string> policy;
  std::optional<std::string> on_violation;  // overrides the policy's own choice
  bool no_sandbox = false;                  // a plain process group instead of the enclosure
  bool require_enforcement = false;         // refuse where the kernel cannot hold everything
  std::vector<std::string> command;
};

int run_shield(const ShieldOptions& opts) {
  std::optional<std::string> policy_name;
  if (opts.policy) {
    const std::string name = common::trim(*opts.policy);
    if (name.empty()) {
      std::cerr << "Error: --policy needs a policy name. Saved policies: " << saved_policy_names()
                << "\n";
      return 2;
    }
    policy_name = name;
  }
  supervision::RunOptions run_options;
  run_options.sandbox = !opts.no_sandbox;
  // The enclosure is made while the policy is compiled and the proxy starts.
  if (run_options.sandbox) supervision::prepare_sandbox(false);
  run_options.require_enforcement = opts.require_enforcement;
  if (opts.on_violation) {
    run_options.on_violation = policy::on_violation_from_text(*opts.on_violation);
  }
  // Off a terminal no key can answer a frozen run, so a policy's "freeze" only reports there
  // (an explicit --on-violation freeze is still honoured).
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  if (!interactive && !run_options.on_violation) {
    run_options.on_violation = policy::OnViolation::REPORT;
  }

  // The policy is read and compiled before anything starts: a run whose policy is missing or
  // cannot be read never runs unchecked.
  std::shared_ptr<RunSession> session;
  try {
    session = RunSession::create(shell_command_line(opts.command), policy_name, run_options);
  } catch (const supervision::EnforcementUnavailable& e) {
    std::cerr << "Error: " << e.what() << ".\n"
              << (e.remedy().empty() ? std::string() : "To allow it: " + e.remedy() + ".\n");
    return 1;
  } catch (const supervision::SandboxUnavailable& e) {
    std::cerr << "Error: " << e.what() << ".\n"
              << (e.remedy().empty() ? std::string() : "To allow it: " + e.remedy() + ".\n")
              << "Or run it without the enclosure (only the addresses it prints are checked, "
                 "nothing is enforced): zelto shield run --no-sandbox ...\n";
    return 1;
  } catch (const LookupError&) {
    std::cerr << "Error: no saved policy named '" << *policy_name
              << "'. Saved policies: " << saved_policy_names()
              << ". Create one with: zelto policy save NAME --from-text TEXT\n";
    return 2;
  } catch (const Error& e) {
    std::cerr << "Error: the policy " << *policy_name << " cannot be used: " << e.what() << "\n";
    return 2;
  }
  const ReleaseOnExit release_on_exit(session);
  if (!interactive && !opts.on_violation && session->judge() &&
      session->judge()->policy().on_violation == policy::OnViolation::FREEZE) {
    std::cerr << "[ZELTO] Standard input is not a terminal: violations are reported, not frozen "
                 "(--on-violation freeze freezes anyway)\n";
  }

  std::unique_ptr<components::InputScanner> scanner;
  try {
    scanner = components::make_input_scanner();
  } catch (const std::exception&) {
    // The run session reports an unscanned command itself.
  }

  // The listener may still be returning from its last call when the run is over, so it shares
  // the view instead of borrowing it.
  auto shared_view = std::make_shared<RunView>();
  RunView& view = *shared_view;
  view.terminal_out = ::isatty(STDOUT_FILENO) == 1;
  view.colour = view.terminal_out && std::getenv("NO_COLOR") == nullptr;

  // A reader of our output that goes away must not end the launcher and leave the run
  // unsupervised; the child gets the default action back.
  ::signal(SIGPIPE, SIG_IGN);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "Error: cannot start the run: " << std::strerror(errno) << "\n";
    return 1;
  }
  view.wake_write = wake[1];

  // On a terminal the keys are read from a private copy of standard input, and the child gets
  // /dev/null so it never competes for them.
  int key_fd = -1;
  if (interactive) {
    key_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (key_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) {
      std::cerr << "Error: cannot set up the terminal: " << std::strerror(errno) << "\n";
      return 1;
    }
    ::close(null_fd);
  }
  std::optional<RawTerminal> raw;
  if (key_fd >= 0) raw.emplace(key_fd);
  SignalWatch signals;

  view.keys = key_fd >= 0;
  session->set_line_listener([shared_view](const std::string& line, bool from_shield) {
    on_line(*shared_view, line, from_shield);
  });
  if (key_fd >= 0) view.message(kKeyHint);
  session->start(scanner.get());

  const std::string started = session->status();
  if (started == "blocked") return 3;
  if (started == "error") return 1;

  int interrupted_by = 0;  // the signal (or Ctrl+C) that ended the run
  bool quitting = false;
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  for (;;) {
    if (run_finished(view, *session)) break;
    if (give_up_at && std::chrono::steady_clock::now() >= *give_up_at) {
      view.message("[ZELTO] The run did not report its end; leaving it");
      break;
    }
    pollfd fds[3] = {{wake[0], POLLIN, 0}, {signals.fd(), POLLIN, 0}, {key_fd, POLLIN, 0}};
    const int nfds = key_fd >= 0 ? 3 : 2;
    const int rc = ::poll(fds, static_cast<nfds_t>(nfds), 200);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char drain[256];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    auto stop_run = [&](int sig, std::string_view reason) {
      if (!give_up_at) {
        // A run that ended just before keeps its own exit status.
        if (session->kill(reason)) interrupted_by = sig;
        give_up_at = std::chrono::steady_clock::now() + kEndAfterKill;
      }
    };
    if (fds[1].revents & POLLIN) {
      if (const int sig = signals.take()) {
        const char* name = ::sigabbrev_np(sig);
        stop_run(sig, std::string("because zelto received SIG") + (name ? name : "?"));
      }
    }
    if (nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char key = 0;
      const ssize_t n = ::read(key_fd, &key, 1);
      if (n <= 0) {
        key_fd = -1;  // the terminal is gone; signals and the run's end still count
        continue;
      }
      if (quitting || give_up_at) continue;
      switch (key) {
        case 'f':
        case 'F':
          if (!session->freeze())
            view.message("[ZELTO] Cannot freeze: the run is " + session->status());
          break;
        case 'r':
        case 'R':
          if (!session->resume())
            view.message("[ZELTO] Cannot resume: the run is " + session->status());
          break;
        case 'k':
        case 'K':
          if (!session->kill())
            view.message("[ZELTO] Cannot kill: the run is " + session->status());
          break;
        case 'a':
        case 'A':
          if (session->to_dict()["unresolved_violations"].get<std::uint64_t>() == 0) {
            view.message("[ZELTO] No violation is waiting for an answer");
          }
          session->allow_once();
          break;
        case 'o':
        case 'O':
          if (!session->allow_connection()) view.message(kNothingWaits);
          break;
        case 's':
        case 'S':
          if (!session->allow_and_save()) view.message(kNothingWaits);
          break;
        case 'd':
        case 'D':
          if (!session->deny_connection()) view.message(kNothingWaits);
          break;
        case 'q':
        case 'Q':
          quitting = true;
          session->kill("by operator (q: kill and quit)");
          give_up_at = std::chrono::steady_clock::now() + kEndAfterKill;
          break;
        case 3:  // Ctrl+C
          stop_run(SIGINT, "by operator (Ctrl+C)");
          break;
        case 'h':
        case 'H':
        case '?':
          view.message(kKeyHint);
          break;
        default:
          break;
      }
    }
  }
  if (raw) raw->restore();

  // One line that says how the run went, for the operator and for a script's log.
  const auto snapshot = session->to_dict();
  const std::uint64_t violations = snapshot["total_violations"].get<std::uint64_t>();
  const std::uint64_t unresolved = snapshot["unresolved_violations"].get<std::uint64_t>();
  const std::optional<int> code = session->exit_code();
  view.message(run_summary(snapshot["elapsed"].get<double>(),
                           snapshot["output_total"].get<std::uint64_t>(), violations, unresolved,
                           snapshot["status"].get<std::string>(), code));

  if (interrupted_by != 0) return 128 + interrupted_by;
  // A violation left unanswered (or one that ended the run) is what a script must see.
  if (unresolved > 0) return 3;
  if (!code) return 128 + SIGKILL;  // killed, and its end was not reported in time
  return exit_status_for(*code);
}

}  // namespace

void add_shield_commands(CLI::App& app, int& exit_code) {
  auto* shield =
      app.add_subcommand("shield", "Supervise an agent command in the terminal under a policy");
  shield->require_subcommand(1);
  auto* run = shield->add_subcommand(
      "run", "Run CMD under the shield: pre-scan, live output, policy violations, key controls");
  run->footer(
      "Examples:\n"
      "  zelto shield run --policy github-bot -- python3 bot.py --fast\n"
      "  zelto shield run --on-violation freeze --policy web -- sh -c 'curl -s https://a.example'\n"
      "Keys on a terminal: f freeze, r resume, k kill, a allow the host for the rest of the run, "
      "o / s / d allow once, allow and save, or deny a held connection or call, q kill and quit, "
      "Ctrl+C.\n"
      "Exit status: the command's own; 128+N when signal N ended it; 3 when the pre-scan "
      "blocked it or a violation was left unanswered; 2 for usage errors; 1 when it could not "
      "be started.");
  auto opts = std::make_shared<ShieldOptions>();
  run->add_option_function<std::string>(
         "--policy", [opts](const std::string& name) { opts->policy = name; },
         "Saved policy the run is judged by (see: zelto policy list); without it nothing is "
         "checked")
      ->type_name("NAME");
  run->add_option_function<std::string>(
         "--on-violation", [opts](const std::string& value) { opts->on_violation = value; },
         "report: show violations and keep running; freeze: stop the whole run at a violation "
         "until a key answers it. Default: what the policy says (its \"If violated: Freeze "
         "and alert you\" rule freezes)")
      ->check(CLI::IsMember({"report", "freeze"}))
      ->type_name("report|freeze");
  run->add_flag("--no-sandbox", opts->no_sandbox,
                "Run the command as a plain process group instead of enclosing it: only the "
                "addresses it prints are checked and nothing is enforced");
  run->add_flag("--require-enforcement", opts->require_enforcement,
                "Refuse to start when this system's kernel cannot hold every folder, program, "
                "port and signal limit of the policy (an older or absent Landlock)");
  run->add_option("CMD", opts->command, "The command and its arguments (put -- before them)")
      ->required();
  run->prefix_command(false);
  run->positionals_at_end(true);
  run->callback([opts, &exit_code] { exit_code = run_shield(*opts); });
}

}  // namespace zelto::cli
