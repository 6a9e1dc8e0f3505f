// Helpers for tests that watch real processes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Processes of this machine (any PID namespace) whose command line holds `marker`, counted
// until none is left or `within` passes.
inline std::size_t processes_left(const std::string& marker,
                                  std::chrono::milliseconds within = std::chrono::seconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      const bool zombie =
          close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      if (!zombie && cmdline.find(marker) != std::string::npos) ++count;
    }
    if (count == 0 || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zelto::orchestrator::testing
