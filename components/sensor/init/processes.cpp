#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

std::optional<char> read_state(int dir_fd, const std::string& stat_path) {
  const int fd = ::openat(dir_fd, stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return stat_state(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// True when some thread of the process may still run. A process that vanished meanwhile runs
// no more.
bool has_running_thread(int proc_fd, const std::string& pid) {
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
    const auto state = read_state(task_fd, std::string(e->d_name) + "/stat");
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
    if (has_running_thread(proc_fd, e->d_name)) ++result.running;
  }
  ::closedir(proc);
  return result;
}

}  // namespace zelto::enclosure_init
