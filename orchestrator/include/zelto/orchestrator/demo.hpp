// The orchestrator's demonstration: task-type detection on five sample commands, a safe task,
// a task killed at its time limit, the policy listing and the statistics, reported as readable
// text. Log lines go to the "zelto.manager" logger at the same time.
#pragma once

#include <ostream>

#include "zelto/components/loader.hpp"
#include "zelto/orchestrator/registry.hpp"

namespace zelto::orchestrator {

// Runs the demonstration with the real components and POLICY_REGISTRY, printing to standard
// output.
void demo();

// Prints the report to `out` using the given components and registry. Returns true, after the
// closing "passed" banner, only when every detection case matched, the safe task completed
// with its greeting and the timeout task was killed at its limit; otherwise the last line
// names the cases that failed.
bool demo(std::ostream& out, components::ComponentSet components,
          const PolicyRegistry& registry = POLICY_REGISTRY);

}  // namespace zelto::orchestrator
