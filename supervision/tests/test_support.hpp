// Test helpers for the authoring and run-supervision tests: a private HOME (so ~/.zelto is the
// test's own), file reading and waiting for a condition with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace zelto::supervision::testing
