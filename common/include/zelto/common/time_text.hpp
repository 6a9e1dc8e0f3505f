// Wall-clock reading and local time texts. Thread-safe (localtime_r).
#pragma once

#include <string>

namespace zelto::common {

// Seconds since the Unix epoch, with fraction.
double now_seconds();

// `epoch_seconds` as local time formatted with strftime's `format` ("%Y-%m-%d %H:%M:%S").
std::string format_local_time(double epoch_seconds, const char* format);

// Local time in ISO 8601 without zone, with microseconds only when non-zero
// ("2026-01-07T14:30:05" or "2026-01-07T14:30:05.123456").
std::string iso_local_time(double epoch_seconds);

}  // namespace zelto::common
