// Runs one task command as a child process, without a shell, under a time limit enforced by
// this process. Thread-safe: each call owns its child and descriptors.
//
// The child gets its own process group, standard input from /dev/null, the given working
// directory, and only descriptors 0, 1 and 2 (everything else is closed before the program
// starts). Standard output and standard error are read concurrently so a child filling
// either pipe cannot block; only the bytes the result can use are kept, the rest is read and
// dropped, so memory stays bounded whatever the child prints. When the limit passes, the whole
// process group is killed. Whatever the ending, any process left in the child's group is
// killed and the child is reaped before the call returns: no zombie, no straggler.
//
// A process group is no boundary (a process leaves it with setsid), so run_child_enclosed
// runs the command in the sensor's enclosure instead: its own user, PID, mount and network
// namespaces (loopback only, so the task has no way out to any network), no controlling
// terminal. The time limit and the command's end then end every process it started, those
// that left its session included.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zelto/components/sensor.hpp"

namespace zelto::orchestrator {

enum class ChildOutcome {
  EXITED,     // the program ran to its end (any exit status) and closed its output
  TIMED_OUT,  // the time limit passed; the process group was killed
  FAILED,     // the program could not be started
  REFUSED,    // no enclosure can be made on this system; nothing ran
};

struct ChildRun {
  ChildOutcome outcome = ChildOutcome::FAILED;
  int exit_status = -1;  // EXITED: exit code, or 128 + signal number when a signal ended it
  int signal = 0;        // EXITED: the signal that ended it, 0 when it exited by itself
  // EXITED only: invalid UTF-8 replaced by U+FFFD, "\r\n" and "\r" turned into "\n", then
  // cut to the character limits.
  std::string output;
  std::string error;
  std::string failure;  // FAILED: why the program could not start; REFUSED: why no enclosure
  std::string remedy;   // REFUSED only: the system setting that would allow it (may be empty)
};

struct ChildLimits {
  std::size_t output_chars = 10000;
  std::size_t error_chars = 5000;
};

// Runs `command` (command[0] looked up on PATH, resolved after changing to
// `working_directory`). Throws zelto::ValueError, before anything starts, when
// `timeout_seconds` is not a finite number. A limit of zero or less ends the child at once.
// Start failures (empty command, missing program, an argument holding a NUL byte) are
// reported as FAILED, never thrown.
ChildRun run_child(const std::vector<std::string>& command, double timeout_seconds,
                   const std::string& working_directory = "/tmp", ChildLimits limits = {});

// As run_child, with the command (and everything it starts) in an enclosure made by `sensor`.
// The environment is this process's own. When the command's own process ends, whatever it left
// running is killed with it, so the call never waits for a straggler that holds the output open.
ChildRun run_child_enclosed(components::ZeltoSensorV2& sensor,
                            const std::vector<std::string>& command, double timeout_seconds,
                            const std::string& working_directory = "/tmp", ChildLimits limits = {});

// Decoded, newline-normalised text of raw child output cut to `max_chars` code points.
std::string child_text(std::string_view raw, std::size_t max_chars);

// Bytes of raw output worth keeping for a cut at `max_chars` characters: a character takes at
// most four bytes, plus room to finish the last one.
constexpr std::size_t kept_bytes_for(std::size_t max_chars) {
  return 4 * max_chars + 4;
}

}  // namespace zelto::orchestrator
