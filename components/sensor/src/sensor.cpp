// The behaviour sensor's factory and the object behind it.
#include "zelto/components/sensor.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "enclosure.hpp"
#include "guard/landlock_envelope.hpp"
#include "hidden_paths.hpp"
#include "zelto/common/component_entry.hpp"

namespace zelto::components {

namespace {

class Sensor final : public ZeltoSensorV2 {
 public:
  std::string name() const override { return "ZeltoSensorV2"; }

  EnclosureSupport enclosure_support() override {
    std::lock_guard lock(mutex_);
    if (!support_) support_ = enclosure::probe();
    return *support_;
  }

  EnvelopeReport envelope_support(const EnvelopeDescription& envelope) override {
    try {
      return guard::LandlockEnvelope(envelope).report();
    } catch (const std::exception& e) {
      EnvelopeReport report;
      report.abi = guard::landlock_abi();
      report.not_enforced.push_back(std::string("the envelope (") + e.what() + ")");
      return report;
    }
  }

  std::unique_ptr<Enclosure> enclose(const EnclosurePlan& plan) override {
    return enclosure::start(plan);
  }

  std::vector<std::string> standard_hidden_paths(
      const std::vector<std::string>& environment) const override {
    return enclosure::existing(enclosure::standard_hidden_paths(environment));
  }

 private:
  std::mutex mutex_;
  std::optional<EnclosureSupport> support_;
};

}  // namespace

}  // namespace zelto::components

ZELTO_COMPONENT_ENTRY(sensor, zelto::components::kSensorInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_sensor_create, zelto::components::ZeltoSensorV2,
                        std::make_unique<zelto::components::Sensor>())
