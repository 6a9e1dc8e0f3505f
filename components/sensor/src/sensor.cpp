// The behaviour sensor. It only announces itself for now; the orchestrator reports whether
// it could be loaded.
#include "zelto/components/sensor.hpp"

namespace zelto::components {

namespace {

class Sensor final : public ZeltoSensorV2 {
 public:
  std::string name() const override { return "ZeltoSensorV2"; }
};

}  // namespace

}  // namespace zelto::components

extern "C" {

int zelto_sensor_interface_version() {
  return zelto::components::kSensorInterfaceVersion;
}

zelto::components::ZeltoSensorV2* zelto_sensor_create() {
  try {
    return new zelto::components::Sensor();
  } catch (...) {
    return nullptr;
  }
}
}
