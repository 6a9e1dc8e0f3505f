#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace zelto::enclosure_init {

namespace {

// The number a /proc entry names, or 0 for anything else.
long entry_number(const char* name) {
  char* end = nullptr;
  const long n = std::strtol(name, &end, 10);
  return n > 0 && end != name && *end == '\0' ? n : 0;
}

std::optional<char> read_state(int dir_fd, const std::string& stat_path,
                               std::string* line = nullptr) {
  const int fd = ::openat(dir_fd, stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto state = stat_state(text);
  if (line != nullptr && state) *line = std::string(text.substr(0, text.rfind(')') + 3));
  return state;
}

// True when a stop signal waits for the thread: set in its own or its process's pending
// signals ("SigPnd", "ShdPnd" in its status file).
bool stop_pending(int task_fd, const std::string& tid) {
  const int fd = ::openat(task_fd, (tid + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  return signals_pending_include(std::string_view(buffer, static_cast<std::size_t>(n)),
                                 SIGSTOP);
}

// True when some thread of the process may still run. A process that vanished meanwhile runs
// no more.
bool has_running_thread(int proc_fd, const std::string& pid, std::string* example) {
  const std::string task_path = pid + "/task";
  const int task_fd = ::openat(proc_fd, task_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_fd < 0) return false;
  DIR* tasks = ::fdopendir(task_fd);
  if (tasks == nullptr) {
    ::close(task_fd);
    return false;
  }
  bool running = false;
  while (const dirent* e = ::readdir(tasks)) {
    if (entry_number(e->d_name) == 0) continue;
    const auto state = read_state(task_fd, std::string(e->d_name) + "/stat", example);
    // A thread blocked inside the kernel (a vfork parent waiting for its stopped child, a
    // slow disk) runs no code of its own before it takes the stop that waits for it.
    if (state && *state == 'D' && stop_pending(task_fd, e->d_name)) continue;
    if (state && !not_running(*state)) {
      running = true;
      break;
    }
  }
  ::closedir(tasks);
  return running;
}

}  // namespace

std::optional<char> stat_state(std::string_view stat_line) {
  const std::size_t close = stat_line.rfind(')');
  if (close == std::string_view::npos || stat_line.find('(') > close) return std::nullopt;
  if (close + 2 >= stat_line.size() || stat_line[close + 1] != ' ') return std::nullopt;
  return stat_line[close + 2];
}

bool signals_pending_include(std::string_view status, int signal) {
  for (std::string_view key : {"SigPnd:", "ShdPnd:"}) {
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) continue;
    std::size_t pos = at + key.size();
    while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < status.size() && std::isxdigit(static_cast<unsigned char>(status[end]))) ++end;
    // The mask is hexadecimal, signal 1 in its lowest bit.
    const std::string_view hex = status.substr(pos, end - pos);
    const std::size_t digit_from_right = static_cast<std::size_t>(signal - 1) / 4;
    if (digit_from_right >= hex.size()) continue;
    const char c = hex[hex.size() - 1 - digit_from_right];
    const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                   : std::tolower(c) - 'a' + 10;
    if (value & (1 << ((signal - 1) % 4))) return true;
  }
  return false;
}

bool not_running(char state) {
  return state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x';
}

ProcessCensus census(const char* proc_root) {
  ProcessCensus result;
  const int proc_fd = ::open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return result;
  DIR* proc = ::fdopendir(proc_fd);
  if (proc == nullptr) {
    ::close(proc_fd);
    return result;
  }
  while (const dirent* e = ::readdir(proc)) {
    const long pid = entry_number(e->d_name);
    if (pid <= 1) continue;
    ++result.processes;
    std::string example;
    if (has_running_thread(proc_fd, e->d_name, &example)) {
      if (result.running++ == 0) result.first_running = example;
    }
  }
  ::closedir(proc);
  return result;
}

}  // namespace zelto::enclosure_init
