// Why an enclosure could not be made, in words an operator can act on. Kept apart from the
// probing so the texts can be checked for every refusal without a system that refuses.
#pragma once

#include <optional>
#include <string>

#include "zelto/components/sensor.hpp"

namespace zelto::components::enclosure {

// The system settings that decide whether unprivileged user namespaces are allowed; none
// where the setting does not exist on this system.
struct NamespaceSettings {
  std::optional<long> unprivileged_userns_clone;              // kernel.unprivileged_userns_clone
  std::optional<long> max_user_namespaces;                    // user.max_user_namespaces
  std::optional<long> apparmor_restrict_unprivileged_userns;  // kernel.apparmor_...
};

// Reads the settings from /proc/sys.
NamespaceSettings read_namespace_settings();

// The reason and the remedy for the failure of setup step `step` with error number `error`
// (`detail`: the path or value concerned, may be empty).
EnclosureSupport diagnose(const std::string& step, int error, const std::string& detail,
                          const NamespaceSettings& settings);

}  // namespace zelto::components::enclosure
