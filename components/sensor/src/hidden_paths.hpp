// The paths of the user's session that an enclosed agent must not reach.
#pragma once

#include <string>
#include <vector>

namespace zelto::components::enclosure {

// The candidates for `environment` (the agent's) and this process's own environment, whether
// they exist or not: the user's runtime folder, the ssh-agent socket, the container engines'
// sockets, and the name services that answer lookups outside the enclosure's resolver.
// A runtime folder or agent socket given as a relative path, or as "/", is ignored.
std::vector<std::string> standard_hidden_paths(const std::vector<std::string>& environment);

// Those of `paths` that exist, each once, in their order.
std::vector<std::string> existing(const std::vector<std::string>& paths);

}  // namespace zelto::components::enclosure
