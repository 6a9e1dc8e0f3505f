// The outbox folder (~/.zelto/colony/outbox): messages waiting for the servers, kept on disk so
// they outlive the process that made them.
//
//   t-<message id>.msg          one threat report or verdict: "<subject>\n<id>\n<signed line>"
//   r-<ns>-<pid>-<count>.msgs   run records a process could not send before it ended, one per
//                               line: "<subject>\t<id>\t<signed line>"
//   rejected/                   reports the servers refused for good (kept for the operator)
//
// Every file is written atomically. Run record files are bounded together: writing one that
// would pass the bound drops the oldest run records first (threat files are never dropped).
// Methods may be called from several processes at once (a lock file orders them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto::components::colony::detail {

struct OutMessage {
  std::string subject;
  std::string id;
  std::string line;  // the signed message
};

class Outbox {
 public:
  // Creates the folder (0700) when missing. Throws zelto::FileError.
  explicit Outbox(std::string folder);

  // Writes one threat report or verdict; returns its file path.
  std::string put_report(const OutMessage& message);
  // The reports waiting, oldest first: (file path, message). Unreadable files are moved to
  // rejected/.
  std::vector<std::pair<std::string, OutMessage>> reports();
  // Moves a report the servers refused for good to rejected/.
  void reject(const std::string& file);

  // Writes run records, keeping at most `bound` run records in the whole outbox; returns how
  // many were dropped to keep the bound (oldest first).
  std::uint64_t put_run_records(const std::vector<OutMessage>& records, std::size_t bound);
  // Run record files, oldest first.
  std::vector<std::string> run_files();
  // The records of one run record file (malformed lines skipped).
  std::vector<OutMessage> read_run_file(const std::string& file);

  // Number of waiting reports and run records.
  std::size_t waiting();
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string lock_path_;
};

// Waiting reports and run records in `folder` (0 when it does not exist).
std::size_t count_waiting(const std::string& folder);

// Removes a file; a file already gone is not an error.
void remove_file(const std::string& path);

}  // namespace zelto::components::colony::detail
