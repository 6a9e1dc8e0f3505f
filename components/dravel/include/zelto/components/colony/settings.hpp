// Where a shield finds its colony: the servers and credentials from ~/.zelto/config.json, the
// limits of the shared streams, and the files the exchange keeps under ~/.zelto/colony.
//
// The settings live in the "colony" object of config.json, beside the keys other parts read:
//
//   {"join_community_vezivu": true,
//    "colony": {"servers": ["nats://10.0.0.5:4222"],   required to take part
//               "creds": "/home/me/team.creds",        optional NATS credentials file
//               "tls_ca": "/home/me/ca.pem",           optional CA for TLS servers
//               "team": "build",                       optional: subjects and streams per team
//               "replicas": 1,                         copies of each stream (3 in a cluster)
//               "threats_max_age_days": 30, "threats_max_mb": 256,
//               "runs_max_age_days": 7, "runs_max_mb": 1024,
//               "outbox_run_records": 10000}}           run records kept while servers are away
//
// Pure functions apart from the file reads and writes named below; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto::components::colony {

// The files of one shield's colony state, all under <home>/.zelto.
struct ColonyPaths {
  std::string zelto_dir;    // <home>/.zelto
  std::string config;       // config.json
  std::string threats;      // threats.json, the threat memory's signatures file
  std::string colony_dir;   // colony/ (0700)
  std::string node_key;     // colony/node.key, the node's Ed25519 private key (0600)
  std::string hints;        // colony/hints.json: received threats that do not block
  std::string reputation;   // colony/reputation.json
  std::string counters;     // colony/counters.json: sent, received, dropped
  std::string agent_state;  // colony/agent.json: the running exchange's connection state
  std::string agent_lock;   // colony/agent.lock: held while an exchange agent runs
  std::string outbox;       // colony/outbox/: messages waiting for the servers

  static ColonyPaths for_home(const std::string& home);
  // For the current user ($HOME).
  static ColonyPaths current();
};

struct ColonySettings {
  std::vector<std::string> servers;
  std::string creds_file;
  std::string tls_ca_file;
  std::string team;
  int replicas = 1;
  double threats_max_age_days = 30;
  double threats_max_mb = 256;
  double runs_max_age_days = 7;
  double runs_max_mb = 1024;
  std::size_t outbox_run_records = 10000;
  // From join_community_vezivu (absent counts as true).
  bool joined = true;
  // ZELTO_VEZIVU was off, 0, false or no (any letter case).
  bool switched_off = false;

  // Taking part needs servers, the join setting and no switch-off.
  bool enabled() const { return !servers.empty() && joined && !switched_off; }

  // Subject root: "zelto", or "zelto.<team>" for a team.
  std::string subject_root() const;
  // Stream and bucket names: ZELTO_THREATS, ZELTO_RUNS, zelto_trusted_keys, zelto_policies
  // (with the team's name inside when there is a team).
  std::string threat_stream() const;
  std::string run_stream() const;
  std::string trust_bucket() const;
  std::string policy_bucket() const;
};

// The settings in `paths.config` and the environment. No file: defaults with no servers. Throws
// zelto::ValueError naming the key for a malformed file or value (a server URL that is not
// nats://, tls:// or a host:port, a team name with characters outside [A-Za-z0-9_-]).
ColonySettings load_settings(const ColonyPaths& paths);

// True when ZELTO_VEZIVU switches the colony off.
bool vezivu_switched_off();

// Records servers and credentials in config.json (other keys kept, join_community_vezivu set
// to true; the credentials and CA file names made absolute), written atomically; creates ~/.zelto
// (0700) when missing. Throws zelto::ValueError for an invalid server URL, zelto::FileError when
// the file cannot be written or an existing config.json is not a JSON object (it is never
// replaced).
void save_join(const ColonyPaths& paths, const std::vector<std::string>& servers,
               const std::string& creds_file, const std::string& tls_ca_file);

// Checks one server URL; returns the fault, or nothing when it is usable.
std::optional<std::string> server_url_fault(const std::string& url);
// A server URL as it may be shown or logged: a password or token in it reads "***".
std::string shown_server_url(const std::string& url);

}  // namespace zelto::components::colony
