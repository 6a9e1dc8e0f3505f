// The behaviour sensor. Only its presence is reported for now; it does no work yet.
#pragma once

#include <string>

namespace zelto::components {

class ZeltoSensorV2 {
 public:
  virtual ~ZeltoSensorV2() = default;
  virtual std::string name() const = 0;
};

inline constexpr int kSensorInterfaceVersion = 1;

}  // namespace zelto::components

extern "C" {
int zelto_sensor_interface_version();
zelto::components::ZeltoSensorV2* zelto_sensor_create();
// Why the last factory call on this thread made no object (empty after a success). Optional
// for loaders: a library without it is still valid.
const char* zelto_sensor_last_error();
}
