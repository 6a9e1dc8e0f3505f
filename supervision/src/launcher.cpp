#include "zelto/supervision/launcher.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "zelto/common/spawn.hpp"

namespace zelto::supervision {
namespace {

struct ProcessIds {
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Parent and process group of every process, from /proc/<pid>/stat.
std::map<pid_t, ProcessIds> process_table() {
  std::map<pid_t, ProcessIds> table;
  for (const pid_t pid : running_process_ids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold anything; the fields follow the last ')'.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3) {
      table[pid] = {ppid, pgrp};
    }
  }
  return table;
}

class ProcessGroupLauncher final : public RunLauncher {
 public:
  pid_t launch(const std::string& command, int output_fd) override {
    common::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", command};
    request.stdout_fd = output_fd;
    request.stderr_fd = output_fd;
    request.new_process_group = true;
    return common::spawn_process(request);
  }

  bool signal_all(pid_t leader, int signal) override {
    return leader > 0 && ::kill(-leader, signal) == 0;
  }

  // Waits without reaping, so the process id (and process group id) stays taken until the
  // end of the run is recorded and no signal can reach a process that reused it.
  int wait_end(pid_t leader) override {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
    return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  }

  void release(pid_t leader) override {
    while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // A member of the group, or a descendant of the leader that moved to another process group
  // or session.
  std::vector<pid_t> members(pid_t leader) const override {
    std::vector<pid_t> found;
    if (leader <= 0) return found;
    const auto table = process_table();
    for (const auto& [pid, ids] : table) {
      bool member = pid == leader || ids.pgrp == leader;
      pid_t up = ids.ppid;
      for (int depth = 0; !member && up > 1 && depth < 64; ++depth) {
        if (up == leader) member = true;
        const auto parent = table.find(up);
        up = parent == table.end() ? 0 : parent->second.ppid;
      }
      if (member) found.push_back(pid);
    }
    return found;
  }
};

}  // namespace

std::vector<pid_t> running_process_ids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::shared_ptr<RunLauncher> make_process_group_launcher() {
  return std::make_shared<ProcessGroupLauncher>();
}

}  // namespace zelto::supervision
