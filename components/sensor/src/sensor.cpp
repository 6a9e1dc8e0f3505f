// The behaviour sensor. It only announces itself for now; the orchestrator reports whether
// it could be loaded.
#include "zelto/components/sensor.hpp"

#include <string>

namespace zelto::components {

namespace {

class Sensor final : public ZeltoSensorV2 {
 public:
  std::string name() const override { return "ZeltoSensorV2"; }
};

}  // namespace

}  // namespace zelto::components

namespace {
// Like errno: the reason the last factory call on this thread failed.
thread_local std::string last_factory_error;
}  // namespace

extern "C" {

const char* zelto_sensor_last_error() {
  return last_factory_error.c_str();
}

int zelto_sensor_interface_version() {
  return zelto::components::kSensorInterfaceVersion;
}

zelto::components::ZeltoSensorV2* zelto_sensor_create() {
  last_factory_error.clear();
  try {
    return new zelto::components::Sensor();
  } catch (const std::exception& e) {
    last_factory_error = e.what();
  } catch (...) {
    last_factory_error = "unknown failure";
  }
  return nullptr;
}
}
