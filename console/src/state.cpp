#include "zelto/console/state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zelto::console {

namespace {

// $HOME when set and non-empty, else the password database entry of the current user.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path ZELTO_HOME() {
  return home_directory() / ".zelto";
}
std::filesystem::path ZELTO_POLICIES_DIR() {
  return ZELTO_HOME() / "policies";
}
std::filesystem::path ZELTO_CONFIG() {
  return ZELTO_HOME() / "config.json";
}
std::filesystem::path ZELTO_THREAT_DB() {
  return ZELTO_HOME() / "threats.json";
}
std::filesystem::path ZELTO_FEEDBACK_DIR() {
  return ZELTO_HOME() / "feedback";
}

ConsoleState& state() {
  static ConsoleState* instance = [] {
    // Never destroyed: a supervised run's reader thread may still hold the active session
    // while the process exits.
    auto* s = new ConsoleState();
    s->scanner = components::make_input_scanner();
    return s;
  }();
  return *instance;
}

}  // namespace zelto::console
