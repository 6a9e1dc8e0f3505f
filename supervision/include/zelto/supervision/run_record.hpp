// The record a supervised run leaves behind, under ~/.zelto/runs/RUN_ID/:
//   run.json      a summary, written when the run starts and again when it ends: id, command,
//                 policy, start and end times, how it ended, its exit status as the shell
//                 reports it, and its violation and event counts;
//   events.jsonl  one line per judged event: {"event": ..., "decision": ..., "host": ...,
//                 "violation": ..., "allowed_by_operator": ..., "action": ...} with the event
//                 and decision in their one JSON form (policy/event_json.hpp).
//
// Bounded: the newest kMaxRuns runs are kept (older run folders are removed when a new run
// starts), and a run's events file stops growing at kMaxEventBytes (later events are only
// counted, as "events_dropped" in run.json). Files and folders are private to the user;
// run.json is replaced atomically. A RunRecord may be used from several threads at once.
//
// A RunRecordSink given in RunStart receives a copy of what is written (the colony publishes it
// to the team's stream, see colony_records.hpp): the start summary, each event line kept in the
// file, and the end summary.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zelto::supervision {

// Receives a run's record as it is written, on the threads that write it: must be thread-safe
// and return quickly (queue, never wait for a network). Exceptions it throws are ignored.
class RunRecordSink {
 public:
  virtual ~RunRecordSink() = default;
  virtual void started(const std::string& run_id, const nlohmann::ordered_json& summary) = 0;
  // `line` is one events.jsonl line; `violation` tells whether its event was a violation.
  virtual void event(const std::string& run_id, const std::string& line, bool violation) = 0;
  virtual void ended(const std::string& run_id, const nlohmann::ordered_json& summary) = 0;
};

struct RunStart {
  std::string command;
  std::optional<std::string> policy;    // saved policy name
  std::string policy_hash;              // fingerprint of the compiled policy ("" without one)
  std::string on_violation;             // "report" or "freeze" ("" without a policy)
  double start_time = 0.0;              // seconds since the epoch
  std::shared_ptr<RunRecordSink> sink;  // also told about the record (null: nobody)
};

struct RunEnd {
  std::string ended;               // "completed", "killed", "blocked" or "error"
  std::optional<int> exit_status;  // as the shell reports it: the code, or 128 + signal
  std::uint64_t violations = 0;
  std::uint64_t unresolved_violations = 0;
  double end_time = 0.0;
};

class RunRecord {
  struct Passkey {};

 public:
  static constexpr std::size_t kMaxRuns = 100;
  static constexpr std::size_t kMaxEventBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxSummaryBytes = 64 * 1024;
  static constexpr std::size_t kHeldBytes = 64 * 1024;
  // The longest a held line waits for its block to be written.
  static constexpr std::chrono::milliseconds kHoldTime{100};

  // Makes the run's folder and writes its first run.json; removes the oldest run folders past
  // kMaxRuns. Raises zelto::FileError when the folder or file cannot be written.
  static std::shared_ptr<RunRecord> create(const RunStart& start);
  RunRecord(Passkey, std::string id, std::filesystem::path dir, RunStart start);
  RunRecord(const RunRecord&) = delete;  // owns the events file
  RunRecord& operator=(const RunRecord&) = delete;
  ~RunRecord();

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Appends one line to events.jsonl (`line` is one JSON object without a line feed) and hands
  // a kept line to the sink. Never throws: a write failure stops the file and is counted with
  // the dropped events. With `hold`, the line may wait in memory (at most kHeldBytes, at most
  // kHoldTime) for a later append or flush(), so a busy source writes in blocks; lines keep
  // their order either way. Without `share` the line stays in the file and is not handed to the
  // sink (a busy agent's allowed file writes are not the colony's business).
  void append_event(std::string_view line, bool violation = false, bool hold = false,
                    bool share = true);
  // Writes the lines held back.
  void flush();
  // True while the events file still takes lines (callers may skip building them otherwise).
  bool accepting_events() const;

  // Rewrites run.json with the end of the run. Never throws (the run is over either way).
  void finish(const RunEnd& end);

  // Folder names of the kept runs, oldest first.
  static std::vector<std::string> list_run_ids();
  // The run.json summaries of the kept runs, newest first, at most `max`; summaries that
  // cannot be read are left out. A run still going (or one whose process ended without
  // finishing its record) has "ended" null.
  static nlohmann::ordered_json list_runs(std::size_t max = kMaxRuns);

 private:
  nlohmann::ordered_json summary(const RunEnd* end) const;
  void close_events();  // mutex held
  void write_held();    // mutex held
  void write_held_in_time();
  void stop_writer();

  const std::string id_;
  const std::filesystem::path dir_;
  const RunStart start_;
  mutable std::mutex mutex_;
  int events_file_ = -1;  // closed when finished or when a write fails
  std::size_t event_bytes_ = 0;
  std::uint64_t events_ = 0;  // lines written
  std::string held_;          // lines taken but not yet written
  std::uint64_t held_lines_ = 0;
  std::chrono::steady_clock::time_point held_since_{};
  // Writes held lines that wait too long; started with the first held line.
  std::thread writer_;
  std::condition_variable held_changed_;
  bool writer_stopping_ = false;
  // Read without the mutex on every judged event; a line that is not written is counted.
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> accepting_{true};
  bool finished_ = false;
};

}  // namespace zelto::supervision
