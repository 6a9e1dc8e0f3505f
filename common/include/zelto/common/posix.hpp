// Small POSIX helpers shared by the libraries: an owning file descriptor and the user's
// home directory. Thread-safe.
#pragma once

#include <string>
#include <utility>

namespace zelto::common {

// Owns one file descriptor and closes it when destroyed; movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// $HOME when set and not empty, else the password database's entry, else ".".
std::string home_directory();

}  // namespace zelto::common
