// A shared library that holds the loader, as the orchestrator library does: the loader's
// default folder must be this library's folder.
#include <cstring>
#include <string>

#include "zelto/components/loader.hpp"

extern "C" const char* zelto_test_host_component_directory() {
  static const std::string dir = zelto::components::default_component_directory();
  return dir.c_str();
}
