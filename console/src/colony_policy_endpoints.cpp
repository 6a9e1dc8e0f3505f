// The Builder's colony endpoints: publish a saved policy to the colony, list the colony's
// policies, and fetch one into the saved policies. They go through the same steps as the
// launcher's `policy push|pull` (the saved file's text with the fingerprint of its rules out;
// signature, trusted key and fingerprint checked in; written atomically, a different local
// policy replaced only when asked).
//
// The console answers one request at a time, so every wait on the servers is bounded: the
// connection is given kConnectTimeout and each request the client's own request timeout. A
// shield that has not joined a colony, or whose servers do not answer, gets a 503 that says
// which.
#include <chrono>
#include <memory>

#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/components/colony/exchange.hpp"
#include "zelto/policy/policy_sharing.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::console {
namespace {

namespace colony = components::colony;

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// The colony's limit on a shared name (letters, digits, '_' and '-' are made safe before).
constexpr std::size_t kMaxSharedName = 128;

// Connects to this shield's colony and runs `work` with the client and the node's identity.
// Replies 503 itself when the shield has not joined a colony, its settings cannot be read, or
// the servers cannot be reached or stop answering; the handlers' own refusals pass through.
template <class Work>
void with_colony(Call& call, Work&& work) {
  const colony::ColonyPaths paths =
      colony::ColonyPaths::for_home(common::zelto_home().parent_path().string());
  colony::ColonySettings settings;
  try {
    settings = colony::load_settings(paths);
  } catch (const ValueError& e) {
    return call.send_error(503, std::string("The colony settings cannot be read: ") + e.what());
  }
  if (!settings.enabled()) {
    return call.send_error(503, "This shield has not joined a colony (" +
                                    colony::agent_status(paths, settings).detail + ")");
  }
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  std::unique_ptr<colony::ColonyClient> client;
  try {
    client = std::make_unique<colony::ColonyClient>(settings, kConnectTimeout);
  } catch (const Error& e) {
    return call.send_error(503, std::string("The colony servers cannot be reached: ") + e.what());
  }
  try {
    work(*client, identity);
  } catch (const ValueError&) {
    throw;
  } catch (const LookupError&) {
    throw;
  } catch (const FileError&) {
    throw;
  } catch (const Error& e) {
    // What is left are the client's failures to get an answer.
    call.send_error(503, std::string("The colony servers did not answer: ") + e.what());
  }
}

}  // namespace

void handle_colony_policies(Call& call) {
  with_colony(call, [&](colony::ColonyClient& client, const colony::NodeIdentity& identity) {
    const auto listed =
        client.list_policies(identity, [](const std::string& name, const std::string& text) {
          return policy::shared_policy_fingerprint(text, name);
        });
    nlohmann::ordered_json policies = nlohmann::ordered_json::array();
    for (const auto& p : listed) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["name"] = p.name;
      entry["fingerprint"] = p.fingerprint;
      entry["published_by"] = p.published_by;
      entry["published_at"] = p.published_at;
      if (!p.refusal.empty()) entry["refused"] = p.refusal;
      policies.push_back(std::move(entry));
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["node"] = identity.node_id();
    reply["policies"] = std::move(policies);
    call.send_json(reply);
  });
}

void handle_colony_publish(Call& call) {
  const nlohmann::json data = call.read_json();
  const std::string name = common::trim(text_field(data, "name"));
  if (name.empty()) return call.send_error(400, "Missing name");
  policy::OutgoingPolicy outgoing;
  try {
    outgoing = policy::outgoing_policy(name);
  } catch (const LookupError&) {
    return call.send_error(404, "Policy not found: " + name);
  } catch (const ValueError& e) {
    throw ValueError(std::string("Policy not published: ") + e.what());
  }
  with_colony(call, [&](colony::ColonyClient& client, const colony::NodeIdentity& identity) {
    client.put_policy(identity, {outgoing.key, outgoing.text, outgoing.fingerprint, "", 0.0});
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["published"] = outgoing.key;
    reply["name"] = outgoing.name;
    reply["fingerprint"] = outgoing.fingerprint;
    reply["node"] = identity.node_id();
    call.send_json(reply);
  });
}

void handle_colony_fetch(Call& call) {
  const nlohmann::json data = call.read_json();
  const std::string name = common::trim(text_field(data, "name"));
  if (name.empty()) return call.send_error(400, "Missing name");
  const bool overwrite = bool_field(data, "overwrite");
  const std::string key = policy::safe_policy_name(name);
  if (key.size() > kMaxSharedName) {
    return call.send_error(400, "Policy names in the colony are at most " +
                                    std::to_string(kMaxSharedName) + " characters");
  }
  with_colony(call, [&](colony::ColonyClient& client, const colony::NodeIdentity& identity) {
    std::optional<colony::SharedPolicy> shared;
    try {
      shared = client.get_policy(key, identity, [&](const std::string& text) {
        return policy::shared_policy_fingerprint(text, key);
      });
    } catch (const ValueError& e) {
      // Unsigned, untrusted, altered or not matching its fingerprint: the colony's copy is at
      // fault, not the request.
      return call.send_error(502, e.what());
    }
    if (!shared) return call.send_error(404, "The colony has no policy named " + key);
    const policy::KeptPolicy kept = policy::keep_fetched_policy(key, shared->text, overwrite);
    if (kept.outcome == policy::KeepOutcome::CONFLICT) {
      return call.send_error(409, "Policy already exists: " + kept.name + " (fingerprint " +
                                      kept.local_fingerprint + ", the colony's is " +
                                      shared->fingerprint +
                                      "). Send \"overwrite\": true to replace it with the "
                                      "colony's.");
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["saved"] = kept.path.string();
    reply["name"] = kept.name;
    reply["fingerprint"] = shared->fingerprint;
    reply["published_by"] = shared->published_by;
    reply["published_at"] = shared->published_at;
    reply["unchanged"] = kept.outcome == policy::KeepOutcome::UNCHANGED;
    call.send_json(reply);
  });
}

}  // namespace zelto::console
