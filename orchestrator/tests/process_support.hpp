// Helpers for tests that watch real processes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zelto::orchestrator::testing {

// True when `pid` no longer runs (gone, or a zombie waiting for its new parent), checked
// until `within` passes.
inline bool process_gone(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A fresh path under /tmp for this test process.
inline std::string temp_path(const std::string& stem) {
  return "/tmp/zelto-orch-" + std::to_string(::getpid()) + "-" + stem;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zelto::orchestrator::testing
