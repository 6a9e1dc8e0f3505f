// One supervised agent run: the command is pre-scanned, launched through /bin/sh in its own
// process group, and every line of its merged output is checked for web addresses whose host
// the chosen saved policy does not allow. The operator can freeze, resume or kill the whole
// process group, or let the newest violation through.
//
// Ownership and threads: a RunSession is always held by a shared_ptr (create()). start()
// launches a reader thread that holds the session too, so a session replaced as the active run
// lives until its child ends. The controls, to_dict() and the accessors may be called from any
// thread while the reader runs; every field they share is guarded by the session's mutex.
// Signals are sent under that mutex, and the child is reaped only after the end of the run is
// recorded under it, so a signal can never reach a process id the system has reused.
//
//   auto run = RunSession::create("python3 bot.py", "github-policy");
//   run->start(scanner);          // status "running", "blocked" or "error"
//   run->freeze(); run->resume(); run->allow_once(); run->kill();
//   nlohmann::ordered_json snapshot = run->to_dict();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/components/vindle.hpp"

namespace zelto::console {

class RunSession : public std::enable_shared_from_this<RunSession> {
  struct Passkey {};

 public:
  // Lines kept: on passing kMaxOutputLines the list drops to its newest kKeptOutputLines.
  static constexpr std::size_t kMaxOutputLines = 1000;
  static constexpr std::size_t kKeptOutputLines = 500;
  static constexpr std::size_t kSnapshotLines = 100;
  // A longer output line is cut; the rest of it is still read and checked, but not kept.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // Violation records kept and sent; the counters still count every violation.
  static constexpr std::size_t kMaxViolationRecords = 1000;

  // Reads the allowed hosts of the saved policy `policy_name` (if any) before returning.
  static std::shared_ptr<RunSession> create(std::string command,
                                            std::optional<std::string> policy_name = {});
  RunSession(Passkey, std::string command, std::optional<std::string> policy_name);
  RunSession(const RunSession&) = delete;  // owns a child process
  RunSession& operator=(const RunSession&) = delete;

  // Pre-scans the command with `scanner` (null or failing: the command runs unscanned and the
  // output says so), then launches it. Never throws; call once.
  void start(components::InputScanner* scanner);

  bool freeze();      // SIGSTOP to the process group; only while "running"
  bool resume();      // SIGCONT to the process group; only while "frozen"
  bool kill();        // SIGKILL to the process group (none once the child has ended)
  bool allow_once();  // resolves the newest unresolved violation and allows its host

  // Receives every line added to the output, each exactly once and in output order, on
  // whichever thread is handing lines over at that moment (the reader, start() or a control),
  // never with the session's mutex held: it may call the controls. While it blocks, the reader
  // stops reading, so a slow listener slows the child instead of losing lines. Set it before
  // start(); exceptions it throws are ignored.
  using LineListener = std::function<void(const std::string& line)>;
  void set_line_listener(LineListener listener) { listener_ = std::move(listener); }

  // "command", "policy", "status", "elapsed", "output" (last 100 lines), "violations",
  // "unresolved_violations", "exit_code", "total_violations", "output_total".
  nlohmann::ordered_json to_dict() const;

  const std::string& command() const { return command_; }
  const std::optional<std::string>& policy_name() const { return policy_name_; }
  const std::vector<std::string>& policy_domains() const { return policy_domains_; }
  std::string status() const;
  std::optional<int> exit_code() const;
  pid_t pid() const;  // the shell's process id (= its process group); 0 before a launch

  // True when a process of this run (a member of its process group, or a descendant of the
  // shell) holds the socket with this inode.
  bool owns_socket(unsigned long inode) const;

  // The hosts of every web address in `line`: scheme matched in any case, host taken after
  // the last "@" of the authority and before the port, percent-decoded, lower-cased, trailing
  // dots dropped.
  static std::vector<std::string> hosts_in_line(std::string_view line);
  // True when `host` equals a listed domain or is a subdomain of one; an entry "*.d" allows
  // only the subdomains of d.
  static bool host_allowed(std::string_view host, const std::vector<std::string>& domains);

 private:
  struct Violation {
    double time = 0.0;
    std::string type, description, severity;
    bool resolved = false;
    std::optional<std::string> action;
  };
  // One output line and the hosts found in it that the policy does not allow.
  struct PendingLine {
    std::optional<std::string> text;  // none for hosts found in the dropped part of a long line
    std::vector<std::string> hosts;
  };
  class OutputReader;

  void launch();
  void read_output(int fd);
  void finish_run(int code);
  void append_line(std::string line);              // mutex held
  void add_violation(Violation v);                 // mutex held
  void commit(std::vector<PendingLine>& pending);  // takes the mutex
  void deliver();                                  // takes the mutex; calls the listener
  // Hands the new lines to the listener when it goes out of scope, after the guards of the
  // same scope have released the mutex.
  struct DeliverOnExit {
    RunSession* session;
    ~DeliverOnExit() { session->deliver(); }
  };
  double elapsed() const;

  const std::string command_;
  const std::optional<std::string> policy_name_;
  const double start_time_;
  // Written by the constructor only, read without the mutex afterwards.
  std::vector<std::string> policy_domains_;
  bool policy_names_hosts_ = false;

  mutable std::mutex mutex_;
  std::deque<std::string> output_lines_;
  std::uint64_t output_total_ = 0;
  std::deque<Violation> violations_;
  std::uint64_t total_violations_ = 0;
  std::uint64_t unresolved_violations_ = 0;
  std::string status_ = "starting";
  std::optional<int> exit_code_;
  std::set<std::string> allowed_once_;
  pid_t pid_ = 0;
  bool ended_ = false;  // the child has exited; it is reaped right after this is set
  // Lines not yet handed to the listener, and whether a thread is handing them over.
  LineListener listener_;
  std::vector<std::string> undelivered_;
  bool delivering_ = false;
};

}  // namespace zelto::console
