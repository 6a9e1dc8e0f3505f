// The per-user folder ~/.zelto and everything the system keeps in it, in one place. Each path
// is derived from the home directory when asked for (so a test can point HOME at a private
// folder). Nothing is created here: each writer creates its folder (private to the user)
// just before writing. Thread-safe.
//
//   ~/.zelto/policies/NAME.yaml     saved policies
//   ~/.zelto/runs/RUN_ID/run.json   one supervised run's summary
//   ~/.zelto/runs/RUN_ID/events.jsonl   every event judged in that run, with its decision
//   ~/.zelto/config.json            optional settings
//   ~/.zelto/threats.json           the threat memory's signatures
//   ~/.zelto/quarantine/            quarantined files
//   ~/.zelto/feedback/              feedback files
#pragma once

#include <filesystem>

namespace zelto::common {

std::filesystem::path zelto_home();
std::filesystem::path zelto_policies_dir();
std::filesystem::path zelto_runs_dir();
std::filesystem::path zelto_config_file();
std::filesystem::path zelto_threat_db();
std::filesystem::path zelto_quarantine_dir();
std::filesystem::path zelto_feedback_dir();

}  // namespace zelto::common
