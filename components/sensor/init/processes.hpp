// The enclosure's processes as its init sees them in its own /proc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::enclosure_init {

// The state letter of a /proc/<pid>/stat line (the field after the command name, which may
// itself hold spaces and parentheses); none when the line is not of that form.
std::optional<char> stat_state(std::string_view stat_line);

// True for a state in which a thread runs no code of its own: stopped, traced, or dead.
bool not_running(char state);

// True when the "SigPnd" or "ShdPnd" mask of a /proc status text holds `signal`.
bool signals_pending_include(std::string_view status, int signal);

struct ProcessCensus {
  std::size_t processes = 0;  // every process but the init
  std::size_t running = 0;    // of those, processes with a thread that may still run
  std::string first_running;  // "PID (name) STATE" of one of them, for the failure report
};

// Counts the processes of the PID namespace of the /proc mounted at `proc_root`.
ProcessCensus census(const char* proc_root = "/proc");

}  // namespace zelto::enclosure_init
