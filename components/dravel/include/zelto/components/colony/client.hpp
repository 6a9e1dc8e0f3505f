// Short operator requests to the colony's servers: the streams and buckets, the trusted keys,
// shared policies and the team's run records. Each ColonyClient holds one connection for the
// few requests of one command; unlike the Exchange it waits for the servers and reports when
// they cannot be reached. One object per thread.
//
//   ColonyClient client(load_settings(paths));          // throws when no server answers
//   client.trust(key_hex, my_identity.node_id());
//   for (const TrustedKey& k : client.trusted_keys()) ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zelto/components/colony/identity.hpp"
#include "zelto/components/colony/settings.hpp"

namespace zelto::components::colony {

struct TrustedKey {
  std::string public_key_hex;
  std::string node;        // the node id the key stands for
  std::string trusted_by;  // node id of whoever added it
  double trusted_at = 0.0;
};

struct StreamSummary {
  std::string name;
  bool exists = false;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::int64_t consumers = 0;
};

// A policy as the colony shares it: the saved file's text and its fingerprint.
struct SharedPolicy {
  std::string name;
  std::string text;
  std::string fingerprint;
  std::string published_by;  // node id (filled in when fetched)
  double published_at = 0.0;
};

// One entry of the colony's policy list: who published it and when, or why this shield would
// refuse to fetch it.
struct PolicyListing {
  std::string name;
  std::string fingerprint;   // as published (checked against the text; empty when refused)
  std::string published_by;  // node id
  double published_at = 0.0;
  std::string refusal;  // empty when the policy may be fetched
};

// Recomputes a policy's fingerprint from its text; throws when the text is not a policy.
using Fingerprint = std::function<std::string(const std::string& text)>;
// The same for a policy listed under `name`.
using NamedFingerprint =
    std::function<std::string(const std::string& name, const std::string& text)>;

// One run record as read back from the colony.
struct ColonyRunRecord {
  std::string node;
  std::string run_id;
  std::string kind;
  double sent_at = 0.0;
  nlohmann::json body;
  std::uint64_t sequence = 0;  // position in the stream
};

struct RunRecordFilter {
  std::string node;  // one node only ("" for all)
  std::string kind;  // one kind only ("start", "event", "violation", "end"; "" for all)
  // Oldest record to read: seconds since the epoch (0: from the first record kept).
  double since = 0.0;
};

class ColonyClient {
 public:
  // Connects to the first server that answers within `timeout` and makes sure the streams and
  // buckets exist. Throws zelto::ValueError when the settings name no server, zelto::Error
  // naming the servers when none answers.
  explicit ColonyClient(const ColonySettings& settings,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~ColonyClient();
  ColonyClient(const ColonyClient&) = delete;
  ColonyClient& operator=(const ColonyClient&) = delete;

  std::string connected_server() const;
  std::vector<StreamSummary> streams();

  // Adds a key to the colony's trusted set (throws zelto::ValueError for a key that is not
  // 64 hexadecimal digits); removes one (false when it was not there).
  void trust(const std::string& public_key_hex, const std::string& trusted_by);
  bool untrust(const std::string& public_key_hex);
  std::vector<TrustedKey> trusted_keys();
  bool is_trusted(const std::string& public_key_hex);

  // Publishes a policy under its name (letters, digits, '_' and '-'; else zelto::ValueError),
  // signed by `identity`.
  void put_policy(const NodeIdentity& identity, const SharedPolicy& policy);
  // Fetches a policy: nothing when the colony has none by that name. Throws zelto::ValueError
  // when the stored value is not signed by a trusted key (or `identity`'s own), or when its
  // fingerprint does not match `fingerprint(text)`.
  std::optional<SharedPolicy> get_policy(const std::string& name, const NodeIdentity& identity,
                                         const Fingerprint& fingerprint);
  std::vector<std::string> policy_names();
  // Every shared policy, by name, each checked as get_policy checks it: a policy that would be
  // refused is listed with the reason rather than left out.
  std::vector<PolicyListing> list_policies(const NodeIdentity& identity,
                                           const NamedFingerprint& fingerprint);

  // Reads the run records kept in the colony that match `filter`, oldest first, at most
  // `limit` of the newest ones. Records not signed by a trusted key are skipped and counted in
  // `skipped` (when given).
  std::vector<ColonyRunRecord> read_run_records(const RunRecordFilter& filter, std::size_t limit,
                                                const NodeIdentity& identity,
                                                std::uint64_t* skipped = nullptr);
  // Follows new run records matching `filter` (from `filter.since` when set, else from now),
  // calling `on_record` for each, until `stop` becomes true or `max_records` (0: no limit)
  // were shown. Survives server restarts.
  void follow_run_records(const RunRecordFilter& filter, const NodeIdentity& identity,
                          const std::function<void(const ColonyRunRecord&)>& on_record,
                          const std::atomic<bool>& stop, std::size_t max_records = 0,
                          std::uint64_t* skipped = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::components::colony
