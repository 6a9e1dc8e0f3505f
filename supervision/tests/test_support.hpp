// Test helpers for the authoring and run-supervision tests: a private HOME (so ~/.zelto is the
// test's own), file reading and waiting for a condition with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace zelto::supervision::testing {

class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelto-auth-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path policies_dir() const { return home_ / ".zelto" / "policies"; }

  std::filesystem::path home_;

 private:
  bool had_home_ = false;
  std::string old_home_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `condition` until it holds or `limit` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The state letter of process `pid` from /proc ("R", "S", "T", ...; 0 when it is gone).
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// True when process `pid` runs no code of its own until it is continued: stopped, or blocked
// in the kernel with SIGSTOP waiting for it (a shell waiting in vfork for a child that was
// stopped before it could exec stays in "D" until the child goes on).
inline bool process_stopped(pid_t pid) {
  const char state = process_state(pid);
  if (state == 'T') return true;
  if (state != 'D') return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long stop = 1ULL << (SIGSTOP - 1);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & stop) return true;
  }
  return false;
}

}  // namespace zelto::supervision::testing
