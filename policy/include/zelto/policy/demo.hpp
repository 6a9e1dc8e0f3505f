// The policy library's demonstration run: five events judged against the web_scrape
// template, one block per event. Used by zelto_policy_demo and `zelto policy demo`.
#pragma once

#include <ostream>

namespace zelto::policy {

// Prints the demonstration to `out`; returns the process exit status (0).
int run_policy_demo(std::ostream& out);

}  // namespace zelto::policy
