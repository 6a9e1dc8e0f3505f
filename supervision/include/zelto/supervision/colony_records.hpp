// Supervised runs' records for the colony: when this shield has joined a colony, every run's
// start summary, judged events (violations apart), and end summary are signed and published to
// the team's run record stream, where `zelto colony tail` and `zelto colony runs` read them.
// Publishing never waits for the network (the exchange queues, and keeps what it cannot send in
// its outbox for the colony agent).
#pragma once

#include <memory>

#include "zelto/supervision/run_record.hpp"

namespace zelto::supervision {

// A sink publishing to the colony of the current user's ~/.zelto, or null when the shield has
// not joined one (or the colony is switched off, or its settings cannot be read). One exchange
// per sink: a sink serves one run, or several one after another.
std::shared_ptr<RunRecordSink> colony_run_record_sink();

}  // namespace zelto::supervision
