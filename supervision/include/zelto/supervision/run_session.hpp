// One supervised agent run: the command is pre-scanned, launched (by default /bin/sh inside
// the sensor's enclosure, whose only way out is the run's judging proxy and resolver; without
// the enclosure, /bin/sh in a process group of its own), and every connection and name lookup
// it makes, and every web address in its merged output, becomes an event judged by the run's
// RunJudge against the chosen saved policy. A
// violation is recorded for the operator and, as the policy (or the caller) says, the run is
// frozen until the operator answers, or killed for a KILL rule. The operator can freeze,
// resume or kill the whole run, or let the newest violation's host through for the rest of
// the run. A connection the run's policy would refuse under a freezing policy (or a
// QUARANTINE verdict) is held while the run is frozen: the operator allows it once, allows its
// host for the run, allows and adds the host to the saved policy, or denies it; unanswered, it
// is denied after the answer time. Every judged event and the run's summary go to
// ~/.zelto/runs/RUN_ID/.
//
// Ownership and threads: a RunSession is always held by a shared_ptr (create()). start()
// launches a reader thread that holds the session too, so a session replaced as the active run
// lives until its child ends. The controls, to_dict() and the accessors may be called from any
// thread while the reader runs; every field they share is guarded by the session's mutex.
// Signals are sent under that mutex, and the child is reaped only after the end of the run is
// recorded under it, so a signal can never reach a process id the system has reused.
//
//   auto run = RunSession::create("python3 bot.py", "github-policy");  // throws: no policy
//   run->start(scanner);          // status "running", "blocked" or "error"
//   run->freeze(); run->resume(); run->allow_once(); run->kill();
//   nlohmann::ordered_json snapshot = run->to_dict();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto/components/sensor.hpp"
#include "zelto/components/vindle.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/supervision/judge.hpp"
#include "zelto/supervision/launcher.hpp"
#include "zelto/supervision/run_record.hpp"

namespace zelto::supervision {

class EnclosedLauncher;
struct CallGuardPlan;

// The enclosure cannot be made on this system; `what()` says why and `remedy()` what would
// allow it.
class SandboxUnavailable : public std::runtime_error {
 public:
  SandboxUnavailable(const std::string& reason, std::string remedy)
      : std::runtime_error("the agent cannot be enclosed: " + reason), remedy_(std::move(remedy)) {}
  const std::string& remedy() const { return remedy_; }

 private:
  std::string remedy_;
};

// The run asked for full enforcement and this system's kernel cannot hold all of the agent's
// envelope; `what()` names what it cannot hold.
class EnforcementUnavailable : public SandboxUnavailable {
 public:
  EnforcementUnavailable(const std::string& what_is_missing, std::string remedy)
      : SandboxUnavailable(what_is_missing, std::move(remedy)) {}
};

// Whether runs can be enclosed on this system, and if not why and what would allow it. Asked
// of the sensor once per process (the answer does not change while it runs).
components::EnclosureSupport sandbox_support();

// Has this process's sensor make enclosures ahead of need, in the background, so that a run's
// start only hands the run to an enclosure that waits for it. `many_runs`: keep one ready after
// each start (a console); false: make one for the run about to start (a command that runs one).
// Where no enclosure can be made nothing is kept, and the run's own start says why.
void prepare_sandbox(bool many_runs);

struct RunOptions {
  // Overrides what the policy says a violation does (report, or freeze and ask).
  std::optional<policy::OnViolation> on_violation;
  // Keep the run's record under ~/.zelto/runs (off for tests that do not look at it).
  bool keep_record = true;
  // Also told about the record. Null: the colony's, when this shield has joined one
  // (colony_records.hpp), unless publish_to_colony is off.
  std::shared_ptr<RunRecordSink> record_sink;
  bool publish_to_colony = true;
  // Run inside the sensor's enclosure (refused with SandboxUnavailable where it cannot be
  // made). False: a plain process group, where only the addresses the agent prints are judged
  // and nothing is enforced.
  bool sandbox = true;
  // The sensor that makes the enclosure (one per process is enough); made when null.
  std::shared_ptr<components::ZeltoSensorV2> sensor;
  // Names the run's proxy and resolver answer from this map (canonical host -> address
  // texts) instead of asking the host's resolver, which is then never asked (tests).
  std::optional<std::map<std::string, std::vector<std::string>>> name_map;
  // How long a held connection waits for the operator's answer before it is refused.
  std::chrono::milliseconds answer_timeout{60000};
  // Starts and signals the run's processes instead of the enclosure or process group.
  std::shared_ptr<RunLauncher> launcher;
  // Refuse the run (EnforcementUnavailable) when the kernel cannot hold all of the file,
  // program, port and signal envelope of an enclosed run with a policy.
  bool require_enforcement = false;
};

// A run's exit as the shell reports it: its code, or 128 + N when signal N ended it.
int shell_exit_status(int code);
// The same with what it means, as the run's last line and the console show it: "0", "3",
// "137: killed by signal 9".
std::string exit_text(int code);

class RunSession : public std::enable_shared_from_this<RunSession> {
  struct Passkey {};

 public:
  // Output lines kept (the newest) and sent in a status reply.
  static constexpr std::size_t kSnapshotLines = 100;
  // A longer output line is cut; the rest of it is still read and checked, but not kept.
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  // Violation records kept and sent; the counters still count every violation.
  static constexpr std::size_t kMaxViolationRecords = 1000;

  // Loads and compiles the saved policy `policy_name` (if any) before returning: a policy that
  // is missing raises zelto::LookupError, one that cannot be read zelto::FileError, one that
  // cannot be understood zelto::ValueError (file and line). A run never starts unchecked.
  static std::shared_ptr<RunSession> create(std::string command,
                                            std::optional<std::string> policy_name = {},
                                            RunOptions options = {});
  RunSession(Passkey, std::string command, std::optional<std::string> policy_name,
             RunOptions options);
  ~RunSession();

  // Waits until every run's output thread has ended, the session it held released and its
  // thread's library state freed, or until `deadline`; true when none is left. A command that
  // ends right after its run calls it, so nothing of the run is cut off by the process's end.
  static bool wait_for_output_threads(std::chrono::steady_clock::time_point deadline);
  RunSession(const RunSession&) = delete;  // owns a child process
  RunSession& operator=(const RunSession&) = delete;

  // Pre-scans the command with `scanner` (null or failing: the command runs unscanned and the
  // output says so), then launches it. Never throws; call once.
  void start(components::InputScanner* scanner);

  // Who acts and why, as the run's line says it after "Process FROZEN " or "Process KILLED ":
  // "by operator" unless the caller knows better ("because zelto received SIGTERM").
  bool freeze(std::string_view reason = "by operator");  // stops every process; only "running"
  bool resume();                                         // continues them; only while "frozen"
  // Kills every process (no signal once the child has ended); refuses held connections.
  bool kill(std::string_view reason = "by operator");
  // Resolves the newest unresolved violation and allows its host for the rest of the run.
  bool allow_once();

  // Answers for the newest held connection (false when none is held). Each resumes a run
  // frozen for it once no other connection waits.
  bool allow_connection();  // lets this one connection through; its host stays judged
  bool allow_and_save();    // allows its host for the run and adds it to the saved policy
  bool deny_connection();   // refuses it

  // Receives every line added to the output, each exactly once and in output order, on
  // whichever thread is handing lines over at that moment (the reader, start() or a control),
  // never with the session's mutex held: it may call the controls. While it blocks, the reader
  // stops reading, so a slow listener slows the child instead of losing lines. Set it before
  // start(); exceptions it throws are ignored. `from_shield` tells the session's own lines
  // from the agent's output (which may imitate them).
  using LineListener = std::function<void(const std::string& line, bool from_shield)>;
  void set_line_listener(LineListener listener) { listener_ = std::move(listener); }

  // "command", "policy", "status", "elapsed", "output" (last 100 lines), "violations",
  // "unresolved_violations", "exit_code", "total_violations", then "output_total" (lines ever
  // added), "on_violation" ("report", "freeze", null without a policy), "run_id" (the
  // record's folder under ~/.zelto/runs, null when none is kept), "sandbox" (whether the run
  // is enclosed), "events" (the newest judged connections and lookups, oldest first: "id",
  // "time", "kind", "target", "host", "verdict", "rule", "state", "sent", "received"),
  // "event_totals" ("judged", "allowed", "refused", "waiting", "lookups", "sent",
  // "received", "calls", "calls_refused"), "output_shield" (one flag per "output" line: true
  // for the session's own lines, false for the agent's) and "enforcement" (null without a
  // policy or an enclosure; else "landlock": the kernel's version, "fully_enforced",
  // "not_enforced": what the kernel cannot hold, "skipped_paths"). Each event also has
  // "category"; a program start, file or privilege call is listed when it was refused or held.
  nlohmann::ordered_json to_dict() const;

  // Judged connections and lookups kept for the status reply.
  static constexpr std::size_t kMaxLiveEvents = 200;

  const std::string& command() const { return command_; }
  const std::optional<std::string>& policy_name() const { return policy_name_; }
  // The judge of this run (null without a policy): further event sources hand it their events.
  const std::shared_ptr<RunJudge>& judge() const { return judge_; }
  // True when the run is held in the sensor's enclosure.
  bool enclosed() const { return enclosed_; }
  // The run's folder name under ~/.zelto/runs ("" when no record is kept).
  std::string record_id() const { return record_ ? record_->id() : std::string(); }
  // What a violation does in this run ("report" or "freeze"; "" without a policy).
  std::string on_violation() const;
  std::string status() const;
  std::optional<int> exit_code() const;
  pid_t pid() const;  // the shell's process id (= its process group); 0 before a launch

  // True when a process of this run (a member of its process group, or a descendant of the
  // shell) holds the socket with this inode.
  bool owns_socket(unsigned long inode) const;

  // The web addresses in `line` as the run judges them: a scheme http:// or https:// in any
  // case, up to white space, a quote, "<", ">" or "`", without trailing sentence punctuation
  // or an unmatched closing bracket.
  static std::vector<std::string> addresses_in_line(std::string_view line);
  // The canonical hosts of those addresses (normalise.hpp), empty ones left out.
  static std::vector<std::string> hosts_in_line(std::string_view line);

 private:
  // Repeats of an unresolved violation (same type and description: for a host, the same
  // host) are merged into its first record: counted, with the time of the last one.
  struct Violation {
    std::uint64_t id = 0;
    double time = 0.0;
    std::string type, description, severity;
    bool resolved = false;
    std::optional<std::string> action;
    std::uint64_t count = 1;
    double last_time = 0.0;
    bool own_record = false;  // never merged with a repeat (a held call is answered by it)
  };
  // One connection or lookup the run's proxy judged, as the status reply shows it.
  struct LiveEvent {
    std::uint64_t id = 0;  // the proxy's request id
    double time = 0.0;
    std::string kind, target, host, verdict, rule, state;
    std::uint64_t sent = 0, received = 0;
    std::string category;  // the policy category ("net_connect", "file_write", ...)
  };
  struct EventTotals {
    std::uint64_t judged = 0, allowed = 0, refused = 0, lookups = 0, sent = 0, received = 0;
    // Program starts, file and privilege calls judged, and those refused (the other totals
    // count connections and lookups).
    std::uint64_t calls = 0, calls_refused = 0;
  };
  // A connection held until the operator answers.
  struct Question {
    std::uint64_t request = 0;
    std::uint64_t violation = 0;
    std::string host;  // "" for a held system call
    std::string what;  // a held call's description ("file write /x")
    std::string rule;  // the rule that refused a held connection, as its live event says it
    std::function<void(bool allowed, const std::string& reason)> answer;
  };
  class Network;  // the run's judge as its proxy sees it (run_network.cpp)
  friend class Network;
  class Calls;  // the run's judge as the sensor's guard sees it (run_calls.cpp)
  friend class Calls;
  // One output line and the violations found in it. The reader keeps a pool of these and
  // reuses their storage chunk after chunk.
  struct PendingLine {
    std::string text;
    bool has_text = false;  // false for addresses in the dropped part of a long line
    bool shield = false;    // the session's own note, not the agent's output
    std::vector<Judgement> violations;
  };
  struct Pending {
    std::vector<PendingLine> lines;
    std::size_t count = 0;  // lines[0, count) wait to be committed
    PendingLine& next();
  };
  class OutputReader;

  void choose_launcher(const std::optional<policy::CompiledPolicy>& compiled);
  // The guard of an enclosed run with a policy: its judge, envelope and temporary folder.
  void make_missing_write_folders(const std::vector<std::string>& folders);
  std::optional<CallGuardPlan> call_guard_plan(components::ZeltoSensorV2& sensor,
                                               const policy::CompiledPolicy& compiled);
  void launch();
  void read_output(int fd);
  void finish_run(int code);
  void close_record(const char* ended);  // mutex held
  // What a run frozen at a violation waits for, as its line says: its host allowed (a
  // connection, a printed address), the answer to a held call, or only resume or kill.
  enum class Awaits { HOST, ANSWER, OPERATOR };
  // Freezes or kills the run as a verdict says; `subject` is the violation's host, or what the
  // call did and to what. True when that waits for the launch to come back with the run's
  // process (it is carried out then).
  // `then`, when it waits, is called once it has been carried out (or the run has ended).
  bool act_on(RunAction action, const std::string& subject, Awaits awaits = Awaits::HOST,
              std::function<void()> then = {});  // takes the mutex
  bool act_on_locked(RunAction action, const std::string& subject, Awaits awaits,
                     std::function<void()> then = {});  // mutex held
  std::string policy_label() const;                     // the policy's name as shown
  void append_line(std::string line);                   // mutex held
  // Adds a line of the agent's output (or, with `shield`, the session's own) and hands back
  // in `line` the storage of the line that dropped out. Mutex held.
  void append_line_swap(std::string& line, bool shield);
  std::uint64_t add_violation(Violation v);     // mutex held; returns its id
  Violation* find_violation(std::uint64_t id);  // mutex held
  LiveEvent* find_event(std::uint64_t id);      // mutex held
  void add_event(LiveEvent e);                  // mutex held
  // Takes the newest held connection (or the one for `request`), resolving its violation with
  // `action`; none when no connection is held.
  std::optional<Question> take_question(const char* action, std::uint64_t request = 0);
  // Resumes a run frozen at a violation once no connection waits for an answer.
  void resume_when_answered();
  // Answers the latest held connection (`allow` or not, with `refusal` for the agent), says
  // so in the run's lines ("Connection to HOST " + `said`), and resumes the run once nothing
  // waits any more. False when no connection is held.
  bool answer_latest(const char* action, bool allow, std::string_view said,
                     const std::string& refusal);
  void commit(Pending& pending);  // takes the mutex
  void deliver();                 // takes the mutex; calls the listener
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
  // Set by the constructor only, read without the mutex afterwards.
  RunOptions options_;
  std::shared_ptr<RunRecord> record_;
  std::shared_ptr<RunJudge> judge_;
  std::string record_problem_;  // why no record is kept, when it could not be made
  bool enclosed_ = false;
  std::set<std::string> named_addresses_;  // IP literals the policy allows by name

  mutable std::mutex mutex_;
  // The newest output lines in a ring: the oldest at ring_start_ once it is full.
  std::vector<std::string> output_ring_;
  std::vector<bool> ring_shield_;  // beside output_ring_: the session's own lines
  std::size_t ring_start_ = 0;
  std::uint64_t output_total_ = 0;
  std::deque<Violation> violations_;
  std::uint64_t total_violations_ = 0;
  std::uint64_t unresolved_violations_ = 0;
  std::deque<LiveEvent> events_;
  EventTotals totals_;
  std::deque<Question> questions_;
  // A freeze or kill for a violation judged before the launch came back with the run's
  // process (a watched call or connection of the agent's first moments): carried out as soon
  // as it has. A kill outranks a freeze.
  struct EarlyAction {
    RunAction action;
    std::string subject;
    Awaits awaits;
  };
  std::optional<EarlyAction> early_action_;
  std::vector<std::function<void()>> after_early_action_;
  // Connections the operator let through once, by request: the rule they were refused by,
  // which their traffic is then not cut for (the exfiltration check still applies).
  std::map<std::uint64_t, std::string> allowed_once_;
  std::uint64_t last_violation_id_ = 0;
  std::string status_ = "starting";
  std::optional<int> exit_code_;
  pid_t pid_ = 0;
  bool ended_ = false;  // the child has exited; it is reaped right after this is set
  // Lines not yet handed to the listener, and whether a thread is handing them over.
  LineListener listener_;
  std::vector<std::pair<std::string, bool>> undelivered_;  // each line and whether it is ours
  bool delivering_ = false;

  // What the kernel holds of the run's envelope; none without one (no policy, no enclosure).
  std::optional<components::EnvelopeReport> envelope_;
  // The envelope holds the policy's whole writing rule (set with envelope_).
  bool writes_enveloped_ = false;
  // The run's own temporary folder (TMPDIR inside), removed when the session goes.
  std::string scratch_;
  // Folders the policy lets the agent write to that were made for the run, as they were not
  // there yet.
  std::vector<std::string> made_folders_;

  // Declared last, so they go first: the proxy's and the guard's threads call back into
  // everything above until the launcher has stopped them.
  std::unique_ptr<Network> network_;
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<EnclosedLauncher> enclosed_launcher_;
  std::shared_ptr<RunLauncher> launcher_;
};

}  // namespace zelto::supervision
