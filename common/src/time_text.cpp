/*
 * Reads wall-clock time as fractional seconds since the Unix epoch and formats it in the process
 * time zone through localtime_r and strftime. iso_local_time builds on format_local_time and adds
 * a six-digit microsecond part only when that part is non-zero.
 */
#include "zelto/common/time_text.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace zelto::common {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string format_local_time(double epoch_seconds, const char* format) {
  const std::tm tm = local_tm(static_cast<std::time_t>(std::floor(epoch_seconds)));
  char buf[128];
  // strftime returns 0 when the text would not fit in 128 bytes, which gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string iso_local_time(double epoch_seconds) {
  const double whole = std::floor(epoch_seconds);
  // Rounding can reach a whole second: 1.9999996 gives 1000000 microseconds, which carry into
  // seconds, so the result is second 2 with no fraction.
  long micros = std::lround((epoch_seconds - whole) * 1e6);
  auto seconds = static_cast<std::time_t>(whole);
  if (micros >= 1000000) {
    micros -= 1000000;
    seconds += 1;
  }
  std::string out = format_local_time(static_cast<double>(seconds), "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out;
}

}  // namespace zelto::common
