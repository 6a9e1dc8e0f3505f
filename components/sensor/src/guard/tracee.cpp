/*
 * Reads a watched process from outside: its memory through process_vm_readv, bounded strings and
 * argv arrays built on those reads, symbolic link targets, and number fields of
 * /proc/<pid>/status, plus path helpers that work on text alone. read_string_array reads each
 * pointer, then its string with what is left of one shared byte budget. normalise_path underlies
 * join_path, and path_within expects both of its inputs already normalised. Each reader returns
 * none or false rather than a partial result.
 */
#include "tracee.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zelto::components::guard {
namespace {

// Reads are split at multiples of this size, so no single read spans two pages.
constexpr std::uint64_t kPageSize = 4096;

}  // namespace

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t length) {
  iovec local{out, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  // A short read counts as failure: only a transfer of exactly `length` bytes returns true.
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

std::string normalise_path(std::string_view absolute) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < absolute.size()) {
    while (i < absolute.size() && absolute[i] == '/') ++i;
    std::size_t j = i;
    while (j < absolute.size() && absolute[j] != '/') ++j;
    const std::string_view part = absolute.substr(i, j - i);
    // A ".." with nothing left to pop is dropped, so "/../a" gives "/a"; "a//./b/../c" gives
    // "/a/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view relative) {
  // An absolute `relative` ignores `base` entirely.
  if (!relative.empty() && relative.front() == '/') return normalise_path(relative);
  std::string joined(base);
  joined += '/';
  joined += relative;
  return normalise_path(joined);
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // The character after the prefix must be '/', so "/home/user" is not within "/home/u".
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::optional<std::string> read_string(pid_t pid, std::uint64_t address, std::size_t limit) {
  std::string out;
  std::array<char, kPageSize> chunk;
  while (out.size() < limit) {
    // Never cross a page in one read: the next page may be unmapped.
    const std::size_t in_page = kPageSize - (address % kPageSize);
    const std::size_t want = std::min(in_page, limit - out.size());
    if (!read_memory(pid, address, chunk.data(), want)) return std::nullopt;
    const void* end = std::memchr(chunk.data(), '\0', want);
    if (end != nullptr) {
      out.append(chunk.data(), static_cast<const char*>(end) - chunk.data());
      return out;
    }
    out.append(chunk.data(), want);
    address += want;
  }
  // The limit was reached without a NUL; a limit of 0 also ends here.
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_string_array(pid_t pid, std::uint64_t address) {
  std::vector<std::string> out;
  std::size_t total = 0;
  // A null array address is an empty list, not a failure.
  if (address == 0) return out;
  for (std::size_t i = 0; i < kMaxArguments; ++i) {
    std::uint64_t pointer = 0;
    if (!read_memory(pid, address + i * sizeof pointer, &pointer, sizeof pointer)) {
      return std::nullopt;
    }
    if (pointer == 0) return out;
    auto text = read_string(pid, pointer, kMaxArgumentBytes - total);
    if (!text) return std::nullopt;
    // Each string's NUL counts against the shared budget; once the budget is used up, the next
    // read has limit 0 and fails.
    total += text->size() + 1;
    out.push_back(std::move(*text));
  }
  // No NULL pointer within kMaxArguments entries.
  return std::nullopt;
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, kMaxPathBytes + 1> buffer;
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // A result that fills the buffer may be truncated; a target of up to kMaxPathBytes bytes fits.
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

namespace {

// The number after each of `fields` in /proc/<pid>/status, from one read; false when the file
// cannot be read or a field is missing or not a number.
template <std::size_t N>
bool status_numbers(pid_t pid, const std::array<std::string_view, N>& fields, int base,
                    std::array<long, N>& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4096> buffer;
  // One read of at most 4095 bytes: a field beyond it counts as missing.
  const ssize_t n = ::read(fd, buffer.data(), buffer.size() - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  std::array<bool, N> found{};
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    for (std::size_t i = 0; i < N; ++i) {
      // The prefix match includes whatever `fields` holds, such as the colon; only the first
      // matching line per field counts.
      if (found[i] || !line.starts_with(fields[i])) continue;
      const std::string value(line.substr(fields[i].size()));
      char* stop = nullptr;
      out[i] = std::strtol(value.c_str(), &stop, base);
      // strtol skips the whitespace after the colon; a value with no digits fails the whole
      // lookup.
      if (stop == value.c_str()) return false;
      found[i] = true;
    }
    at = end + 1;
  }
  return std::all_of(found.begin(), found.end(), [](bool f) { return f; });
}

}  // namespace

std::optional<long> status_field(pid_t pid, std::string_view field, int base) {
  std::array<long, 1> value{};
  if (!status_numbers(pid, std::array<std::string_view, 1>{field}, base, value)) {
    return std::nullopt;
  }
  return value[0];
}

std::optional<ProcessStatus> process_status(pid_t pid) {
  std::array<long, 3> values{};
  if (!status_numbers(pid, std::array<std::string_view, 3>{"Tgid:", "PPid:", "Threads:"}, 10,
                      values)) {
    return std::nullopt;
  }
  return ProcessStatus{static_cast<pid_t>(values[0]), static_cast<pid_t>(values[1]), values[2]};
}

}  // namespace zelto::components::guard
