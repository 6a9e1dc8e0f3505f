// A threat database library built against another interface version.
#include "zelto/components/tamsik.hpp"

extern "C" int zelto_tamsik_interface_version() {
  return 99;
}
extern "C" zelto::components::ThreatPatternDatabase* zelto_tamsik_create() {
  return nullptr;
}
