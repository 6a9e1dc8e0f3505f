#include "zelto/supervision/run_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/common/zelto_paths.hpp"

namespace zelto::supervision {
namespace fs = std::filesystem;

namespace {

// "20261212-153012-048213": local time of creation with its microseconds, so the names sort
// in the order the runs were made (pruning relies on it).
std::string new_run_id() {
  const double now = common::now_seconds();
  const double whole = std::floor(now);
  char micros[16];
  std::snprintf(micros, sizeof micros, "%06d",
                std::min(999999, static_cast<int>((now - whole) * 1e6)));
  return common::format_local_time(whole, "%Y%m%d-%H%M%S") + "-" + micros;
}

bool looks_like_run_id(const std::string& name) {
  if (name.size() != 22 || name[8] != '-' || name[15] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8 || i == 15) continue;
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes the oldest run folders so that, with the one about to be made, at most `keep` remain.
void prune_runs(std::size_t keep) {
  std::vector<std::string> ids = RunRecord::list_run_ids();
  if (ids.size() < keep) return;
  const std::size_t remove = ids.size() - keep + 1;
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code ignored;
    fs::remove_all(common::zelto_runs_dir() / ids[i], ignored);
  }
}

}  // namespace

std::vector<std::string> RunRecord::list_run_ids() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(common::zelto_runs_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (looks_like_run_id(name) && it->is_directory(ec)) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

nlohmann::ordered_json RunRecord::list_runs(std::size_t max) {
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  const std::vector<std::string> ids = list_run_ids();
  for (auto it = ids.rbegin(); it != ids.rend() && runs.size() < max; ++it) {
    const fs::path file = common::zelto_runs_dir() / *it / "run.json";
    std::error_code ec;
    // A summary is a few hundred bytes; anything much larger is not one of ours.
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxSummaryBytes) continue;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) continue;
    try {
      auto summary = nlohmann::ordered_json::parse(text.str());
      // Readers key on the id (the console matches it with the live run): a summary that
      // does not name its own folder is not one this store wrote.
      const auto id = summary.is_object() ? summary.find("id") : summary.end();
      if (id != summary.end() && id->is_string() && id->get<std::string>() == *it) {
        runs.push_back(std::move(summary));
      }
    } catch (const nlohmann::json::exception&) {
      // A summary being replaced, or one edited by hand: the run is left out of the list.
    }
  }
  return runs;
}

std::shared_ptr<RunRecord> RunRecord::create(const RunStart& start) {
  common::make_private_dirs(common::zelto_runs_dir());
  prune_runs(kMaxRuns);
  std::string id;
  fs::path dir;
  for (int attempt = 0;; ++attempt) {
    id = new_run_id();
    dir = common::zelto_runs_dir() / id;
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 1000) {
      throw FileError("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
  }
  auto record = std::make_shared<RunRecord>(Passkey{}, id, dir, start);
  nlohmann::ordered_json summary;
  try {
    const int fd = ::open((dir / "events.jsonl").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw FileError("cannot create " + (dir / "events.jsonl").string() + ": " +
                      std::strerror(errno));
    }
    record->events_file_ = fd;
    summary = record->summary(nullptr);
    common::write_file_atomically(dir / "run.json", common::dump_indented(summary));
  } catch (...) {
    // A run folder without its summary is not a record (a full disk leaves an empty events
    // file here): take it away so the runs list never meets it.
    record.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw;
  }
  if (start.sink) {
    try {
      start.sink->started(id, summary);
    } catch (...) {
      // The sink's trouble never stops the run or its local record.
    }
  }
  return record;
}

RunRecord::RunRecord(Passkey, std::string id, fs::path dir, RunStart start)
    : id_(std::move(id)), dir_(std::move(dir)), start_(std::move(start)) {}

RunRecord::~RunRecord() {
  stop_writer();
  write_held();
  close_events();
}

void RunRecord::stop_writer() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    writer_stopping_ = true;
    writer = std::move(writer_);
  }
  held_changed_.notify_all();
  if (writer.joinable()) writer.join();
}

void RunRecord::write_held_in_time() {
  std::unique_lock lock(mutex_);
  while (!writer_stopping_) {
    if (held_lines_ == 0) {
      held_changed_.wait(lock);
      continue;
    }
    const auto due = held_since_ + kHoldTime;
    if (std::chrono::steady_clock::now() < due) {
      held_changed_.wait_until(lock, due);
      continue;
    }
    write_held();
  }
}

void RunRecord::close_events() {
  accepting_ = false;
  if (events_file_ >= 0) ::close(events_file_);
  events_file_ = -1;
}

bool RunRecord::accepting_events() const {
  return accepting_.load(std::memory_order_relaxed);
}

void RunRecord::append_event(std::string_view line, bool violation, bool hold, bool share) {
  if (!accepting_.load(std::memory_order_relaxed)) {
    ++dropped_;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (events_file_ < 0 || finished_ || event_bytes_ + line.size() + 1 > kMaxEventBytes) {
      // Once a line does not fit, later ones are only counted, so the file keeps the start of
      // the run in order.
      accepting_ = false;
      ++dropped_;
      write_held();
      return;
    }
    held_.append(line);
    held_ += '\n';
    ++held_lines_;
    event_bytes_ += line.size() + 1;
    if (!hold || held_.size() >= kHeldBytes) {
      write_held();
    } else if (held_lines_ == 1) {
      held_since_ = std::chrono::steady_clock::now();
      if (!writer_.joinable() && !writer_stopping_) {
        try {
          writer_ = std::thread([this] { write_held_in_time(); });
        } catch (const std::system_error&) {
          write_held();  // no thread to write it later: written now
        }
      } else {
        held_changed_.notify_one();
      }
    }
  }
  // Outside the lock: the sink queues, but it is not ours to hold others up for.
  if (start_.sink && share) {
    try {
      start_.sink->event(id_, std::string(line), violation);
    } catch (...) {
    }
  }
}

void RunRecord::flush() {
  std::lock_guard lock(mutex_);
  write_held();
}

void RunRecord::write_held() {
  if (held_lines_ == 0) return;
  if (events_file_ >= 0 && common::write_all(events_file_, held_) == 0) {
    events_ += held_lines_;
  } else {
    close_events();  // a full disk: stop writing, keep counting
    dropped_ += held_lines_;
  }
  held_.clear();
  held_lines_ = 0;
}

nlohmann::ordered_json RunRecord::summary(const RunEnd* end) const {
  using json = nlohmann::ordered_json;
  json s = json::object();
  s["id"] = id_;
  s["command"] = start_.command;
  s["policy"] = start_.policy ? json(*start_.policy) : json(nullptr);
  s["policy_hash"] = start_.policy_hash;
  s["on_violation"] = start_.on_violation;
  s["start_time"] = start_.start_time;
  s["end_time"] = end ? json(end->end_time) : json(nullptr);
  s["ended"] = end ? json(end->ended) : json(nullptr);
  s["exit_status"] = end && end->exit_status ? json(*end->exit_status) : json(nullptr);
  s["violations"] = end ? end->violations : 0;
  s["unresolved_violations"] = end ? end->unresolved_violations : 0;
  s["events"] = events_;
  s["events_dropped"] = dropped_.load();
  return s;
}

void RunRecord::finish(const RunEnd& end) {
  stop_writer();
  nlohmann::ordered_json final_summary;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    write_held();
    close_events();
    final_summary = summary(&end);
    try {
      common::write_file_atomically(dir_ / "run.json", common::dump_indented(final_summary));
    } catch (const std::exception&) {
      // The run is over; a summary that cannot be written leaves the start summary in place.
    }
  }
  if (start_.sink) {
    try {
      start_.sink->ended(id_, final_summary);
    } catch (...) {
    }
  }
}

}  // namespace zelto::supervision
