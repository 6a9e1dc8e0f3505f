// Making enclosures from the supervisor's side: starting the init program, reading its
// reports, and the Enclosure object that drives it afterwards.
#pragma once

#include <memory>
#include <string>

#include "zelto/components/sensor.hpp"

namespace zelto::components::enclosure {

// The init program: "zelto-enclosure" in the folder of the library holding this code.
std::string init_program_path();

// An enclosure made ahead of need: its namespaces, mounts and loopback are ready and its init
// waits for the one run it will ever hold. Destroying it unused ends its processes.
class ReadyEnclosure {
 public:
  virtual ~ReadyEnclosure() = default;
};

// Makes an enclosure ahead of need; throws EnclosureError.
std::unique_ptr<ReadyEnclosure> prepare();

// Starts `plan` enclosed, in `ready` when one is given (it is used up either way), otherwise
// in an enclosure made now; throws EnclosureError.
std::unique_ptr<Enclosure> start(const EnclosurePlan& plan,
                                 std::unique_ptr<ReadyEnclosure> ready = nullptr);

// Builds one enclosure around nothing and reports whether that worked.
EnclosureSupport probe();

}  // namespace zelto::components::enclosure
