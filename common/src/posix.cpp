/*
 * UniqueFd::reset closes any owned descriptor and leaves -1; home_directory returns a non-empty
 * HOME, else the password-database directory, else ".".
 */
#include "zelto/common/posix.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zelto::common {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return ".";
}

}  // namespace zelto::common
