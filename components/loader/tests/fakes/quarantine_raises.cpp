// A quarantine library that loads fine but whose factory raises, as a broken installation
// would (no writable home folder, say).
#include <stdexcept>

#include "zelto/components/quarantine.hpp"

extern "C" int zelto_quarantine_interface_version() {
  return zelto::components::kQuarantineInterfaceVersion;
}
extern "C" zelto::components::QuarantineManager* zelto_quarantine_create() {
  throw std::runtime_error("quarantine folder is not writable");
}
