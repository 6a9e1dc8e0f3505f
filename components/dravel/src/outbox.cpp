/*
 * Keeps the outbox folder's waiting messages as files. Each threat report or verdict has its own
 * file, and run records go into batch files whose record count is written into the file name.
 * Directory listings are sorted by name, and run file names start with a zero-padded nanosecond
 * clock, so run files come out oldest first. Counts can be summed from the names without opening
 * any file. put_run_records takes the folder's lock file before it trims and writes, so several
 * processes keep one shared bound. Report files that cannot be read or split are moved into
 * rejected/.
 */
#include "outbox.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"

namespace zelto::components::colony::detail {

namespace {

// Byte cap passed to every read of a report or run file; 64 << 20 is 64 MiB.
constexpr std::size_t kMaxFileBytes = 64u << 20;

std::vector<std::string> list_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The length must be over 6 so that the "t-" prefix and the ".msg" suffix cannot overlap: "t-.msg"
// (6 characters) is refused, while "t-a.msg" (7) passes.
bool is_report_name(const std::string& name) {
  return name.size() > 6 && name.compare(0, 2, "t-") == 0 &&
         name.compare(name.size() - 4, 4, ".msg") == 0;
}

// Same rule for run files: more than 7 characters, an "r-" prefix and a ".msgs" suffix.
bool is_run_name(const std::string& name) {
  return name.size() > 7 && name.compare(0, 2, "r-") == 0 &&
         name.compare(name.size() - 5, 5, ".msgs") == 0;
}

// The record count written into a run file's name: r-<ns>-<pid>-<count>.msgs.
std::size_t run_count(const std::string& name) {
  // Takes the text after the last dash: "r-…-1234-5.msgs" gives stoul("5.msgs") = 5, because stoul
  // stops at the first non-digit. A tail with no leading number counts as 0.
  const std::size_t dash = name.rfind('-');
  if (dash == std::string::npos) return 0;
  try {
    return std::stoul(name.substr(dash + 1));
  } catch (...) {
    return 0;
  }
}

// File names may only hold what a message id may: ids are hex digests or uuids, but the file
// name must stay safe for any id a caller passes.
std::string safe_name(const std::string& id) {
  // Every byte other than an ASCII letter, digit, '_' or '-' becomes '_', so an id can never add
  // '/' or '.' to the path. The result is cut to 128 characters, so ids that differ only in
  // replaced characters, or only after 128 characters, share one file.
  std::string out;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out.substr(0, 128);
}

// Splits on '\n' with no empty trailing piece: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void remove_file(const std::string& path) {
  // ENOENT is ignored, so removing a file that another process or an earlier attempt already
  // removed is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw FileError("Cannot remove " + path + ": " + std::strerror(errno));
  }
}

Outbox::Outbox(std::string folder) : folder_(std::move(folder)) {
  common::make_private_dirs(folder_);
  // The lock file lives inside the folder; its leading dot keeps list_names from returning it.
  lock_path_ = folder_ + "/.lock";
}

std::string Outbox::put_report(const OutMessage& message) {
  // The path depends only on the id, so putting a second report with the same id rewrites the same
  // file instead of adding another.
  const std::string path = folder_ + "/t-" + safe_name(message.id) + ".msg";
  // reports() keeps the file only when it splits into exactly three lines with a non-empty subject
  // and id. So no field may hold a newline, and an empty signed line gets the file rejected.
  common::write_file_atomically(path, message.subject + "\n" + message.id + "\n" + message.line);
  return path;
}

std::vector<std::pair<std::string, OutMessage>> Outbox::reports() {
  std::vector<std::pair<std::string, OutMessage>> out;
  for (const std::string& name : list_names(folder_)) {
    if (!is_report_name(name)) continue;
    const std::string path = folder_ + "/" + name;
    try {
      // A file that vanished between listing and reading is skipped silently. A zelto::Error
      // raised while reading it sends it to rejected/ through the catch below.
      const auto text = common::read_file_if_exists(path, kMaxFileBytes);
      if (!text) continue;
      const std::vector<std::string> parts = split_lines(*text);
      // For example, "subj\nid\n" splits into only two parts and is moved aside.
      if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) {
        reject(path);
        continue;
      }
      out.emplace_back(path, OutMessage{parts[0], parts[1], parts[2]});
    } catch (const Error&) {
      reject(path);
    }
  }
  return out;
}

// Moves the file into rejected/ under its base name and replaces any earlier file of that name
// there. A file already gone (ENOENT) counts as done.
void Outbox::reject(const std::string& file) {
  const std::string folder = folder_ + "/rejected";
  common::make_private_dirs(folder);
  const std::size_t slash = file.find_last_of('/');
  const std::string target = folder + "/" + file.substr(slash + 1);
  if (::rename(file.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    throw FileError("Cannot move " + file + ": " + std::strerror(errno));
  }
}

// Worked example with bound 5: files of 3 and 4 records exist and 4 new records arrive. keep_new
// stays 4 and total is 7. Since 7+4 > 5, the 3-record file goes (total 4, dropped 3). Since 4+4 >
// 5, the 4-record file goes too (total 0, dropped 7). Now 0+4 fits, and one new 4-record file is
// written. Whole files are dropped, so the count can exceed the least needed.
std::uint64_t Outbox::put_run_records(const std::vector<OutMessage>& records, std::size_t bound) {
  if (records.empty()) return 0;
  // Held until return, so listing, trimming and writing form one step for every process that
  // shares the folder.
  common::FileLock lock(lock_path_);
  std::uint64_t dropped = 0;
  std::size_t keep_new = records.size();
  // A call that brings more than the bound keeps only its latest records: 8 records with bound 5
  // keep the last 5 and count 3 dropped.
  if (keep_new > bound) {
    dropped += keep_new - bound;
    keep_new = bound;
  }
  // Older files go first until the new records fit.
  std::vector<std::string> files;
  std::size_t total = 0;
  for (const std::string& name : list_names(folder_)) {
    if (!is_run_name(name)) continue;
    files.push_back(name);
    total += run_count(name);
  }
  for (const std::string& name : files) {
    if (total + keep_new <= bound) break;
    const std::size_t count = run_count(name);
    remove_file(folder_ + "/" + name);
    // std::min guards the unsigned subtraction from wrapping below zero.
    total -= std::min(total, count);
    dropped += count;
  }
  // With bound 0, every older run file has already been removed and nothing new is written.
  if (keep_new == 0) return dropped;
  std::string text;
  for (std::size_t i = records.size() - keep_new; i < records.size(); ++i) {
    // One tab-separated line per record. read_run_file splits at the first two tabs only, so a tab
    // inside the signed line survives, but the subject and id must hold no tab, and no field may
    // hold a newline.
    text += records[i].subject + "\t" + records[i].id + "\t" + records[i].line + "\n";
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[128];
  // The nanosecond clock is zero-padded to 20 digits so that name order follows write order. The
  // process id keeps apart writers in the same nanosecond, and the last field is the count that
  // run_count reads back.
  std::snprintf(
      name, sizeof name, "r-%020lld-%d-%zu.msgs",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
      static_cast<int>(::getpid()), keep_new);
  common::write_file_atomically(folder_ + "/" + name, text);
  return dropped;
}

std::vector<std::string> Outbox::run_files() {
  std::vector<std::string> out;
  for (const std::string& name : list_names(folder_)) {
    if (is_run_name(name)) out.push_back(folder_ + "/" + name);
  }
  return out;
}

std::vector<OutMessage> Outbox::read_run_file(const std::string& file) {
  std::vector<OutMessage> out;
  const auto text = common::read_file_if_exists(file, kMaxFileBytes);
  if (!text) return out;
  for (const std::string& line : split_lines(*text)) {
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    // Skips lines with fewer than two tabs (a or b is npos), an empty subject (a == 0) or an empty
    // id (b == a + 1).
    if (b == std::string::npos || a == 0 || b == a + 1) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

std::size_t Outbox::waiting() {
  return count_waiting(folder_);
}

std::size_t count_waiting(const std::string& folder) {
  // Counts one per report file plus the count in each run file's name, without opening anything:
  // t-x.msg and r-…-3.msgs together give 4.
  std::size_t count = 0;
  for (const std::string& name : list_names(folder)) {
    if (is_report_name(name)) ++count;
    if (is_run_name(name)) count += run_count(name);
  }
  return count;
}

}  // namespace zelto::components::colony::detail
