// The paths of the user's session that an enclosed agent must not reach.
#pragma once

#include <string>
#include <vector>

namespace zelto::components::enclosure {

// The candidates for `environment` (the agent's) and this process's own environment, whether
// they exist or not: the user's runtime folder, the ssh-agent socket, the container engines'
// sockets, the name services that answer lookups outside the enclosure's resolver, and the
// shield's own folder (~/.zelto of this process's home).
// A runtime folder or agent socket given as a relative path, or as "/", is ignored.
std::vector<std::string> standard_hidden_paths(const std::vector<std::string>& environment);

// Makes the shield's own folder, private to the user, when it is missing: an agent that could
// make it could leave settings or policies there for the shield to read later.
void make_own_folder();

// Those of `paths` that exist, each once, in their order.
std::vector<std::string> existing(const std::vector<std::string>& paths);

}  // namespace zelto::components::enclosure
