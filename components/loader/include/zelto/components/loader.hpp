// Run-time loading of the outside components. Each component lives in its own shared library
// (libzelto_vindle.so, libzelto_tamsik.so, libzelto_quarantine.so, libzelto_sensor.so,
// libzelto_dravel.so) that exports its interface version and C-linkage factories. The loader
// opens each by name from one directory (by default the directory of the library holding
// this loader, so it works in the build tree and after install), checks the version and every
// factory symbol, and reports a component as absent, with a message naming the file and the
// reason, when anything is wrong. It never throws and never crashes on a bad library.
//
// Objects made by the factories keep their library loaded for as long as they live.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelto/components/dravel.hpp"
#include "zelto/components/quarantine.hpp"
#include "zelto/components/sensor.hpp"
#include "zelto/components/tamsik.hpp"
#include "zelto/components/vindle.hpp"

namespace zelto::components {

// Factories for each component; an empty function means the component is absent. A factory
// that cannot make its object (the component's own failure, such as a malformed signatures
// file) throws zelto::Error with "<file>: factory made no object: <reason>"; a component may
// also raise its own exception. Callers treat either as a failure of that layer.
struct ComponentSet {
  std::function<std::shared_ptr<InputScanner>()> make_vindle;
  std::function<std::shared_ptr<ThreatPatternDatabase>()> make_tamsik;
  std::function<std::shared_ptr<QuarantineManager>()> make_quarantine;
  std::function<std::shared_ptr<ReputationEngine>()> make_reputation;
  // The gossip object keeps `reputation` alive.
  std::function<std::shared_ptr<GossipProtocol>(const std::string& node_id,
                                                std::shared_ptr<ReputationEngine> reputation)>
      make_gossip;
  // The sensor's presence, and its factory (enclosures must not outlive the sensor object).
  bool sensor = false;
  std::function<std::shared_ptr<ZeltoSensorV2>()> make_sensor;
  // One line per component that could not be loaded: "<file>: <reason>".
  std::vector<std::string> messages;
};

// Directory of the shared object (or program) that contains this loader.
std::string default_component_directory();

// Loads every component from `directory`.
ComponentSet load_components(const std::string& directory = default_component_directory());

}  // namespace zelto::components
