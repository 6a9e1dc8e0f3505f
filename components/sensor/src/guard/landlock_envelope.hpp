// The Landlock half of the guard: a ruleset made from an EnvelopeDescription, asking the kernel
// which version it speaks and dropping, rule by rule, what it cannot hold (and saying so).
//
// The same ruleset restricts the agent (between fork and exec, before the seccomp filter) and
// the supervisor's thread that performs calls on the agent's behalf, so both are held to the
// same folders by the kernel.
#pragma once

#include <string>

#include "zelto/components/sensor_guard.hpp"

namespace zelto::components::guard {

// The kernel's Landlock version; 0 when Landlock is absent or disabled.
int landlock_abi();

class LandlockEnvelope {
 public:
  // Builds the ruleset. Never throws for what the kernel lacks (that goes to the report); throws
  // std::system_error when a call the kernel does have fails.
  explicit LandlockEnvelope(const EnvelopeDescription& description);
  ~LandlockEnvelope();
  LandlockEnvelope(const LandlockEnvelope&) = delete;
  LandlockEnvelope& operator=(const LandlockEnvelope&) = delete;

  // The ruleset's descriptor (close-on-exec), -1 when the kernel has no Landlock.
  int fd() const { return fd_; }
  const EnvelopeReport& report() const { return report_; }

  // Confines the calling thread (only it, and what it starts later) to the ruleset `fd`, after
  // setting no_new_privs on it. Returns 0 or the error number. Safe between fork and exec: no
  // allocation, no lock.
  static int restrict_calling_thread(int fd);

 private:
  int fd_ = -1;
  EnvelopeReport report_;
};

}  // namespace zelto::components::guard
