// Making enclosures from the supervisor's side: starting the init program, reading its
// reports, and the Enclosure object that drives it afterwards.
#pragma once

#include <memory>
#include <string>

#include "zelto/components/sensor.hpp"

namespace zelto::components::enclosure {

// The init program: "zelto-enclosure" in the folder of the library holding this code.
std::string init_program_path();

// Starts `plan` enclosed; throws EnclosureError.
std::unique_ptr<Enclosure> start(const EnclosurePlan& plan);

// Builds one enclosure around nothing and reports whether that worked.
EnclosureSupport probe();

}  // namespace zelto::components::enclosure
