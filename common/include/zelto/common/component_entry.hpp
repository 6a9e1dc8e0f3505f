// The C entry points every component library exports, written once: the interface version,
// the reason the last factory call on this thread made no object, and factories that never
// let an exception cross the C boundary.
//
// In exactly one source file of a component, at namespace scope:
//
//   ZELTO_COMPONENT_ENTRY(quarantine, zelto::components::kQuarantineInterfaceVersion)
//   ZELTO_COMPONENT_FACTORY(zelto_quarantine_create, zelto::components::QuarantineManager,
//                           zelto::components::make_quarantine_manager())
//
// exports zelto_quarantine_interface_version, zelto_quarantine_last_error and
// zelto_quarantine_create. The factory expression yields a std::unique_ptr of the object; its
// failure (an exception) yields no object and the message for *_last_error, like errno.
#pragma once

#include <exception>
#include <string>

namespace zelto::common::component_entry {

// The last factory failure of this thread, for this component library.
inline std::string& last_factory_error() {
  thread_local std::string text;
  return text;
}

template <typename Make>
auto guarded_create(Make&& make) noexcept -> decltype(make().release()) {
  last_factory_error().clear();
  try {
    return make().release();
  } catch (const std::exception& e) {
    last_factory_error() = e.what();
  } catch (...) {
    last_factory_error() = "unknown failure";
  }
  return nullptr;
}

}  // namespace zelto::common::component_entry

#define ZELTO_COMPONENT_ENTRY(name, version)                               \
  extern "C" const char* zelto_##name##_last_error() {                     \
    return ::zelto::common::component_entry::last_factory_error().c_str(); \
  }                                                                        \
  extern "C" int zelto_##name##_interface_version() {                      \
    return (version);                                                      \
  }

#define ZELTO_COMPONENT_FACTORY(symbol, Type, ...)                                       \
  extern "C" Type* symbol() {                                                            \
    return ::zelto::common::component_entry::guarded_create([] { return __VA_ARGS__; }); \
  }
