// The behaviour sensor. It only announces itself for now; the orchestrator reports whether
// it could be loaded.
#include "zelto/components/sensor.hpp"

#include <memory>
#include <string>

#include "zelto/common/component_entry.hpp"

namespace zelto::components {

namespace {

class Sensor final : public ZeltoSensorV2 {
 public:
  std::string name() const override { return "ZeltoSensorV2"; }
};

}  // namespace

}  // namespace zelto::components

ZELTO_COMPONENT_ENTRY(sensor, zelto::components::kSensorInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_sensor_create, zelto::components::ZeltoSensorV2,
                        std::make_unique<zelto::components::Sensor>())
