#include "zelto/orchestrator/demo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "support.hpp"
#include "zelto/common/text.hpp"

namespace zelto::orchestrator {
namespace {

using testing::LogCapture;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DemoTest, FailedCasesReplaceTheClosingBanner) {
  // Without python3 on PATH neither the safe task nor the timeout task can behave.
  ScopedEnv path("PATH", "/nonexistent-zelto-path");
  LogCapture log;
  PolicyRegistry no_templates;
  std::ostringstream out;
  EXPECT_FALSE(demo(out, {}, no_templates));
  const std::string text = out.str();
  EXPECT_EQ(text.find("ALL OVRICK DEMOS PASSED"), std::string::npos);
  EXPECT_NE(text.find("  OVRICK DEMO FAILED: safe task, timeout kill\n"), std::string::npos);
  EXPECT_NE(text.find("  Status: ERROR\n"), std::string::npos);
  // Without templates the policy section is empty.
  EXPECT_NE(text.find("--- Available Policies ---\n\n--- Ovrick Stats ---"), std::string::npos);
  EXPECT_NE(text.find("  active_policies: 0\n"), std::string::npos);
  EXPECT_NE(text.find("    stavel: False\n"), std::string::npos);
  // The detection section does not depend on what could run.
  const std::string padded = "cat report.pdf" + std::string(40 - 14, ' ');
  EXPECT_NE(text.find("  ✅ " + padded + " → file_analysis\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelto::orchestrator
