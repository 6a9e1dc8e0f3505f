// `zelto colony ...`: join a colony, see its state, run the exchange agent, manage the trusted
// keys, mark a report false, and follow or list the team's run records.
#include "colony_commands.hpp"

#include <csignal>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "colony_agent.hpp"
#include "commands.hpp"
#include "shield_text.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/components/colony/exchange.hpp"
#include "zelto/components/shared_signatures.hpp"

namespace zelto::cli {

namespace colony = components::colony;

namespace {

using namespace std::chrono_literals;

// Set by SIGINT and SIGTERM while the agent or a tail runs.
std::atomic<bool> stop_requested{false};

// The handler only stores into the atomic flag; the agent and tail loops that read stop_requested
// do the stopping.
void on_stop_signal(int) {
  stop_requested.store(true);
}

// Installed only by the agent and tail commands, so other commands keep the default Ctrl+C
// behaviour. sa_flags stays zero, so SA_RESTART is not set.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Example: 1023 gives "1023 B", 1536 gives "1.5 KiB", and 1048576 gives "1.0 MiB". Anything larger
// stays in MiB, so 5 GiB prints as "5120.0 MiB".
std::string bytes_text(std::uint64_t bytes) {
  std::ostringstream out;
  if (bytes < 1024) {
    out << bytes << " B";
  } else if (bytes < 1024 * 1024) {
    out << std::fixed << std::setprecision(1) << bytes / 1024.0 << " KiB";
  } else {
    out << std::fixed << std::setprecision(1) << bytes / (1024.0 * 1024.0) << " MiB";
  }
  return out.str();
}

std::string local_time(double seconds) {
  return common::format_local_time(seconds, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

// Every piece of text that comes from another shield goes through this before it reaches the
// terminal: first sanitize_utf8, then render_run_line with fixed flags.
std::string shown_peer_text(std::string_view text) {
  return render_run_line(common::sanitize_utf8(text), true, true, false);
}

namespace {

// --- join -------------------------------------------------------------------------------

struct JoinOptions {
  std::vector<std::string> servers;
  std::string creds;
  std::string tls_ca;
  bool trust_self = false;
};

// The join is saved and the node key made before any connection is tried, so the shield counts as
// joined even when the servers are down. A connection Error is reported and the command still
// returns 0. Errors from save_join or from loading the key propagate to run_colony_command.
int join(const JoinOptions& o) {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  colony::save_join(paths, o.servers, o.creds, o.tls_ca);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  std::vector<std::string> shown;
  for (const auto& url : o.servers) shown.push_back(colony::shown_server_url(url));
  std::cout << "Joined the colony at " << common::join(shown, ", ") << "\n"
            << "  node: " << identity.node_id() << "\n"
            << "  key:  " << identity.public_key_hex() << "  (" << paths.node_key << ")\n";
  // The settings are reloaded after save_join, so the client connects with what was actually
  // stored.
  colony::ColonySettings settings = colony::load_settings(paths);
  try {
    colony::ColonyClient client(settings);
    std::cout << "  reached " << colony::shown_server_url(client.connected_server())
              << "; streams and buckets ready\n";
    // With --trust-self the node's own key is added at once. Otherwise the trust command is
    // printed, but only when the key is not trusted yet.
    if (o.trust_self) {
      client.trust(identity.public_key_hex(), identity.node_id());
      std::cout << "  this node's key is now trusted by the colony\n";
    } else if (!client.is_trusted(identity.public_key_hex())) {
      std::cout << "Other shields accept this node's reports once an operator runs:\n"
                << "  zelto colony trust " << identity.public_key_hex() << "\n";
    }
  } catch (const Error& e) {
    std::cout << "  the servers cannot be reached now (" << e.what()
              << "); the shield works alone and catches up when they answer\n";
  }
  if (settings.switched_off) {
    std::cout << "Note: ZELTO_VEZIVU switches the colony off in this environment.\n";
  }
  std::cout << "Start the exchange with: zelto colony agent\n";
  return 0;
}

// --- status -----------------------------------------------------------------------------

nlohmann::ordered_json counters_json(const colony::Counters& c) {
  nlohmann::ordered_json j;
  j["sent"] = c.sent;
  j["received"] = c.received;
  j["duplicates"] = c.duplicates;
  j["dropped"] = c.dropped();
  j["dropped_untrusted"] = c.dropped_untrusted;
  j["dropped_bad_signature"] = c.dropped_bad_signature;
  j["dropped_malformed"] = c.dropped_malformed;
  j["dropped_run_records"] = c.dropped_run_records;
  j["rejected"] = c.rejected;
  return j;
}

// Every later failure becomes a field in the report, such as key_error, connection.error or
// shared_signatures.error, instead of an exception, so a report is always returned. Only a
// settings load failure cuts it short, with joined false and the error text as detail.
nlohmann::ordered_json status_report(const colony::ColonyPaths& paths) {
  nlohmann::ordered_json report;
  colony::ColonySettings settings;
  try {
    settings = colony::load_settings(paths);
  } catch (const Error& e) {
    report["joined"] = false;
    report["detail"] = e.what();
    return report;
  }
  const colony::AgentStatus agent = colony::agent_status(paths, settings);
  report["joined"] = settings.enabled();
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& url : settings.servers) servers.push_back(colony::shown_server_url(url));
  report["servers"] = servers;
  if (!settings.team.empty()) report["team"] = settings.team;
  std::optional<colony::NodeIdentity> identity;
  try {
    identity = colony::NodeIdentity::load(paths.node_key);
  } catch (const Error& e) {
    report["key_error"] = e.what();
  }
  // Without a key, node and public_key become empty strings, so print_status can still read them
  // as strings.
  report["node"] = identity ? identity->node_id() : "";
  report["public_key"] = identity ? identity->public_key_hex() : "";
  nlohmann::ordered_json exchange;
  exchange["state"] = colony::to_text(agent.state);
  exchange["agent_running"] = agent.agent_running;
  exchange["server"] = colony::shown_server_url(agent.server);
  if (!agent.detail.empty()) exchange["detail"] = agent.detail;
  report["exchange"] = exchange;
  // The servers are contacted only when the colony is enabled, and the client is constructed with
  // 2s.
  if (settings.enabled()) {
    nlohmann::ordered_json connection;
    try {
      colony::ColonyClient client(settings, 2s);
      connection["reachable"] = true;
      connection["server"] = colony::shown_server_url(client.connected_server());
      nlohmann::ordered_json streams = nlohmann::ordered_json::array();
      for (const auto& s : client.streams()) {
        nlohmann::ordered_json j;
        j["name"] = s.name;
        j["messages"] = s.messages;
        j["bytes"] = s.bytes;
        j["consumers"] = s.consumers;
        streams.push_back(j);
      }
      report["streams"] = streams;
      report["trusted_keys"] = client.trusted_keys().size();
      if (identity) report["this_node_trusted"] = client.is_trusted(identity->public_key_hex());
    } catch (const Error& e) {
      connection["reachable"] = false;
      connection["error"] = e.what();
    }
    report["connection"] = connection;
  }
  report["counts"] = counters_json(colony::read_counters(paths));
  nlohmann::ordered_json shared;
  try {
    shared["blocking"] = components::read_shared_signatures(paths.threats, true).size();
    shared["hints"] = components::read_shared_signatures(paths.hints, false).size();
  } catch (const Error& e) {
    shared["error"] = e.what();
  }
  report["shared_signatures"] = shared;
  report["outbox_waiting"] = colony::outbox_waiting(paths);
  return report;
}

// Keys are read only in the branches where status_report sets them. joined is settings.enabled(),
// and connection is written exactly when that is true, so the joined branch can read
// r["connection"] without checking.
void print_status(const nlohmann::ordered_json& r) {
  if (!r.value("joined", false)) {
    std::cout << "Colony: standalone\n";
    if (r.contains("detail")) std::cout << "  " << r["detail"].get<std::string>() << "\n";
    if (r.contains("exchange") && r["exchange"].contains("detail")) {
      std::cout << "  " << r["exchange"]["detail"].get<std::string>() << "\n";
    }
    return;
  }
  std::cout << "Colony: joined\n";
  std::vector<std::string> servers;
  for (const auto& s : r["servers"]) servers.push_back(s.get<std::string>());
  std::cout << "  servers:     " << common::join(servers, ", ") << "\n";
  if (r.contains("team")) std::cout << "  team:        " << r["team"].get<std::string>() << "\n";
  std::cout << "  node:        " << r["node"].get<std::string>() << "\n"
            << "  key:         " << r["public_key"].get<std::string>();
  if (r.contains("this_node_trusted")) {
    std::cout << (r["this_node_trusted"].get<bool>() ? "  (trusted)" : "  (not trusted yet)");
  }
  std::cout << "\n";
  const auto& ex = r["exchange"];
  std::cout << "  exchange:    " << ex["state"].get<std::string>();
  if (!ex["server"].get<std::string>().empty()) {
    std::cout << ", connected to " << ex["server"].get<std::string>();
  }
  if (ex.contains("detail")) std::cout << "; " << ex["detail"].get<std::string>();
  std::cout << "\n";
  const auto& c = r["connection"];
  std::cout << "  servers now: "
            << (c["reachable"].get<bool>() ? "reachable (" + c["server"].get<std::string>() + ")"
                                           : "unreachable: " + c["error"].get<std::string>())
            << "\n";
  // streams and trusted_keys exist only when the servers were reachable.
  if (r.contains("streams")) {
    for (const auto& s : r["streams"]) {
      std::cout << "  stream:      " << s["name"].get<std::string>() << ": "
                << s["messages"].get<std::uint64_t>() << " messages, "
                << bytes_text(s["bytes"].get<std::uint64_t>()) << ", "
                << s["consumers"].get<std::int64_t>() << " consumers\n";
    }
    std::cout << "  trusted:     " << r["trusted_keys"].get<std::size_t>() << " keys\n";
  }
  const auto& n = r["counts"];
  // The counters are printed as JSON values through nlohmann's stream operator, not converted to
  // integers first.
  std::cout << "  messages:    sent " << n["sent"] << ", received " << n["received"] << ", dropped "
            << n["dropped"] << " (untrusted " << n["dropped_untrusted"] << ", bad signature "
            << n["dropped_bad_signature"] << ", malformed " << n["dropped_malformed"]
            << ", run records " << n["dropped_run_records"] << "), repeats skipped "
            << n["duplicates"] << ", refused by servers " << n["rejected"] << "\n";
  std::cout << "  outbox:      " << r["outbox_waiting"] << " messages waiting for the servers\n";
  const auto& s = r["shared_signatures"];
  if (s.contains("error")) {
    std::cout << "  threat memory: " << s["error"].get<std::string>() << "\n";
  } else {
    std::cout << "  threat memory: " << s["blocking"] << " shared signatures block, " << s["hints"]
              << " hints\n";
  }
}

// --- run records ------------------------------------------------------------------------

std::string record_summary(const colony::ColonyRunRecord& r) {
  // The body becomes one line of JSON, cut to 240 UTF-8 characters with "..." appended. A
  // 300-character body prints its first 240 characters and then "...".
  std::string text = common::dump_line(r.body);
  if (common::utf8_length(text) > 240) text = common::utf8_prefix(text, 240) + "...";
  return text;
}

void print_record(const colony::ColonyRunRecord& r, bool as_json) {
  if (as_json) {
    nlohmann::ordered_json j;
    j["node"] = r.node;
    j["run_id"] = r.run_id;
    j["kind"] = r.kind;
    j["sent_at"] = r.sent_at;
    // Dumping and re-parsing produces an ordered_json value for the record field, whatever json
    // type the body itself uses.
    j["record"] = nlohmann::ordered_json::parse(r.body.dump());
    // std::endl flushes after each record, so followed records appear as they arrive even when the
    // output is piped.
    std::cout << common::dump_line(j) << std::endl;
    return;
  }
  // Violations are shown in capitals; any other kind is peer text and goes through
  // shown_peer_text.
  std::cout << local_time(r.sent_at) << "  " << shown_peer_text(r.node) << "  "
            << shown_peer_text(r.run_id) << "  "
            << (r.kind == "violation" ? "VIOLATION" : shown_peer_text(r.kind)) << "  "
            << record_summary(r) << std::endl;
}

struct TailOptions {
  std::string node;
  bool violations = false;
  bool json = false;
  double since_minutes = 0;
  std::size_t count = 0;
};

// With --since 15 the filter starts at now minus 900 seconds. Without it, filter.since stays
// unset. The signal handlers go in just before following, so Ctrl+C sets the stop_requested flag
// that follow_run_records watches and the command returns normally. Records from untrusted keys
// are only counted, then reported on stderr.
int tail(const TailOptions& o) {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  colony::RunRecordFilter filter;
  filter.node = o.node;
  filter.kind = o.violations ? "violation" : "";
  if (o.since_minutes > 0) filter.since = common::now_seconds() - o.since_minutes * 60.0;
  catch_stop_signals();
  std::uint64_t skipped = 0;
  client.follow_run_records(
      filter, identity, [&](const colony::ColonyRunRecord& r) { print_record(r, o.json); },
      stop_requested, o.count, &skipped);
  if (skipped != 0) {
    std::cerr << skipped << " records not signed by a trusted key were not shown\n";
  }
  return 0;
}

struct RunsOptions {
  std::string node;
  std::size_t limit = 20;
  bool json = false;
};

// Start and end records are read in two passes, each up to window records, then merged by node and
// run id. Runs are sorted newest first, and the limit is applied only after merging. For example,
// a limit of 20 reads 200 of each kind, and a limit of 100 reads 400.
int runs(const RunsOptions& o) {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  const colony::ColonySettings settings = colony_settings_or_throw(paths);
  const colony::NodeIdentity identity = colony::NodeIdentity::load_or_create(paths.node_key);
  colony::ColonyClient client(settings);
  colony::RunRecordFilter filter;
  filter.node = o.node;
  struct Run {
    std::optional<colony::ColonyRunRecord> start;
    std::optional<colony::ColonyRunRecord> end;
  };
  std::map<std::pair<std::string, std::string>, Run> by_run;
  const std::size_t window = std::max<std::size_t>(o.limit * 4, 200);
  filter.kind = "start";
  for (auto& r : client.read_run_records(filter, window, identity)) {
    by_run[{r.node, r.run_id}].start = r;
  }
  filter.kind = "end";
  for (auto& r : client.read_run_records(filter, window, identity)) {
    by_run[{r.node, r.run_id}].end = r;
  }
  std::vector<std::pair<double, nlohmann::ordered_json>> rows;
  for (const auto& [key, run] : by_run) {
    nlohmann::ordered_json row;
    row["node"] = key.first;
    row["run_id"] = key.second;
    // A map entry exists only because a start or an end record was stored, so when the start is
    // missing the end is present. A run whose start record fell outside the window sorts by its
    // end time instead.
    const double started = run.start ? run.start->sent_at : run.end->sent_at;
    row["started"] =
        run.start ? nlohmann::ordered_json(run.start->sent_at) : nlohmann::ordered_json(nullptr);
    row["ended"] =
        run.end ? nlohmann::ordered_json(run.end->sent_at) : nlohmann::ordered_json(nullptr);
    row["start"] = run.start ? nlohmann::ordered_json::parse(run.start->body.dump())
                             : nlohmann::ordered_json(nullptr);
    row["end"] = run.end ? nlohmann::ordered_json::parse(run.end->body.dump())
                         : nlohmann::ordered_json(nullptr);
    rows.emplace_back(started, std::move(row));
  }
  // Sorted by start time, newest first; the resize below then keeps the most recent runs.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (rows.size() > o.limit) rows.resize(o.limit);
  if (o.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& [t, row] : rows) list.push_back(row);
    std::cout << common::dump_indented(list) << "\n";
    return 0;
  }
  if (rows.empty()) {
    std::cout << "No run records in the colony yet.\n";
    return 0;
  }
  // One line per run: when, where, how it ended, what it broke, under which policy, what ran.
  // Every text is another shield's: shown, never obeyed by the terminal.
  const auto text = [](const nlohmann::ordered_json& summary, const char* key) {
    const auto it = summary.find(key);
    if (it == summary.end() || it->is_null()) return std::string();
    return shown_peer_text(it->is_string() ? it->get<std::string>() : common::dump_line(*it));
  };
  for (const auto& [started, row] : rows) {
    // The end record's summary is preferred; an unfinished run uses its start record.
    const nlohmann::ordered_json& summary = row["end"].is_null() ? row["start"] : row["end"];
    std::string outcome = "running (no end record)";
    // An end record that has exit_status 1 and no "ended" key reads "ended (exit 1)". Without an
    // end record, the run reads "running (no end record)".
    if (!row["end"].is_null()) {
      outcome = text(summary, "ended");
      if (outcome.empty()) outcome = "ended";
      const std::string exit_status = text(summary, "exit_status");
      if (!exit_status.empty()) outcome += " (exit " + exit_status + ")";
    }
    std::cout << local_time(started) << "  " << shown_peer_text(row["node"].get<std::string>())
              << "  " << shown_peer_text(row["run_id"].get<std::string>()) << "  " << outcome;
    const std::string violations = text(summary, "violations");
    const std::string events = text(summary, "events");
    if (!violations.empty()) std::cout << "  violations " << violations;
    if (!events.empty()) std::cout << "  events " << events;
    const std::string policy = text(summary, "policy");
    if (!policy.empty()) std::cout << "  policy " << policy;
    const std::string command = text(summary, "command");
    if (!command.empty()) std::cout << "\n    " << command;
    std::cout << "\n";
  }
  return 0;
}

// --- threats ----------------------------------------------------------------------------

int threats(bool as_json) {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  std::vector<components::SharedSignature> all =
      components::read_shared_signatures(paths.threats, true);
  for (auto& hint : components::read_shared_signatures(paths.hints, false)) all.push_back(hint);
  if (as_json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : all) {
      nlohmann::ordered_json j;
      j["message_id"] = s.message_id;
      j["node"] = s.origin_node;
      j["threat_label"] = s.signature.threat_label;
      j["blocking"] = s.blocking;
      j["weight"] = s.weight;
      j["received_at"] = s.received_at;
      j["sha256"] = s.signature.sha256;
      list.push_back(j);
    }
    std::cout << common::dump_indented(list) << "\n";
    return 0;
  }
  if (all.empty()) {
    std::cout << "No threats received from the colony yet.\n";
    return 0;
  }
  for (const auto& s : all) {
    // "hint  " is padded to the width of "blocks", so the columns after it line up.
    std::cout << shown_peer_text(s.message_id) << "  " << (s.blocking ? "blocks" : "hint  ") << "  "
              << local_time(s.received_at) << "  " << shown_peer_text(s.origin_node) << "  "
              << shown_peer_text(s.signature.threat_label) << "\n";
  }
  return 0;
}

int mark_false(const std::string& message_id, const std::string& reason) {
  const colony::ColonyPaths paths = colony::ColonyPaths::current();
  // The returned settings are discarded; the call is made only so that it throws when the colony
  // is not set up.
  colony_settings_or_throw(paths);
  const auto exchange_ptr = colony::open_publishing_exchange(paths, "zelto colony");
  colony::Exchange& exchange = *exchange_ptr;
  exchange.publish_false_report(message_id, reason);
  // The command returns 0 whether or not the verdict went out within 5 seconds; only the message
  // printed differs.
  if (exchange.wait_until_sent(5s)) {
    std::cout << "Report " << message_id
              << " marked false; every shield forgets it and its "
                 "sender loses weight.\n";
  } else {
    std::cout << "The servers do not answer; the verdict waits in the outbox and the colony "
                 "agent sends it when they do.\n";
  }
  return 0;
}

}  // namespace

// The exception text carries agent_status's detail, so the user sees why the colony counts as not
// set up.
colony::ColonySettings colony_settings_or_throw(const colony::ColonyPaths& paths) {
  const colony::ColonySettings settings = colony::load_settings(paths);
  if (!settings.enabled()) {
    throw Error("the colony is not set up: " + colony::agent_status(paths, settings).detail);
  }
  return settings;
}

// Each subcommand keeps its option storage in shared pointers captured by its callback. Every
// callback runs through run_colony_command, which receives the exit_code reference.
void add_colony_commands(CLI::App& app, int& exit_code) {
  CLI::App* group = app.add_subcommand(
      "colony", "The colony: threats, policies and run records shared across shields over NATS");
  group->require_subcommand(1);

  auto join_options = std::make_shared<JoinOptions>();
  CLI::App* join_cmd = group->add_subcommand(
      "join", "Point this shield at the colony's NATS servers and make its node key");
  join_cmd->add_option("servers", join_options->servers, "Server URLs (nats://HOST:4222)")
      ->required();
  join_cmd->add_option("--creds", join_options->creds, "NATS credentials file")
      ->check(CLI::ExistingFile);
  join_cmd->add_option("--tls-ca", join_options->tls_ca, "CA certificates for TLS servers")
      ->check(CLI::ExistingFile);
  join_cmd->add_flag("--trust-self", join_options->trust_self,
                     "Add this node's own key to the trusted set (the first operator's shield)");
  join_cmd->callback([join_options, &exit_code] {
    run_colony_command(exit_code, [&] { return join(*join_options); });
  });

  auto status_json = std::make_shared<bool>(false);
  CLI::App* status_cmd = group->add_subcommand(
      "status", "Servers, connection, streams, trusted keys and message counts");
  status_cmd->add_flag("--json", *status_json, "Print the report as JSON");
  status_cmd->callback([status_json, &exit_code] {
    run_colony_command(exit_code, [&] {
      const auto report = status_report(colony::ColonyPaths::current());
      if (*status_json) {
        std::cout << common::dump_indented(report) << "\n";
      } else {
        print_status(report);
      }
      return 0;
    });
  });

  CLI::App* agent_cmd = group->add_subcommand(
      "agent", "Run the exchange: receive the colony's threats, send what waits (until Ctrl+C)");
  // Only the agent installs the stop-signal handlers, right before it runs, and it uses
  // stop_requested as its stop flag.
  agent_cmd->callback([&exit_code] {
    run_colony_command(exit_code, [&] {
      catch_stop_signals();
      return run_colony_agent(colony::ColonyPaths::current(), stop_requested, std::cout, std::cerr);
    });
  });

  auto trust_key = std::make_shared<std::string>();
  CLI::App* trust_cmd = group->add_subcommand("trust", "Trust a node's key (64 hex digits)");
  trust_cmd->add_option("key", *trust_key, "The node's public key")->required();
  trust_cmd->callback([trust_key, &exit_code] {
    run_colony_command(exit_code, [&] {
      const colony::ColonyPaths paths = colony::ColonyPaths::current();
      colony::ColonyClient client(colony_settings_or_throw(paths));
      const auto self = colony::NodeIdentity::load(paths.node_key);
      // The trust entry records this node's id, or an empty string when this shield has no key.
      client.trust(*trust_key, self ? self->node_id() : "");
      std::cout << "Trusted " << colony::node_id_for_key(*trust_key) << " (" << *trust_key << ")\n";
      return 0;
    });
  });

  auto untrust_key = std::make_shared<std::string>();
  CLI::App* untrust_cmd = group->add_subcommand("untrust", "Stop trusting a node's key");
  untrust_cmd->add_option("key", *untrust_key, "The node's public key")->required();
  untrust_cmd->callback([untrust_key, &exit_code] {
    run_colony_command(exit_code, [&] {
      colony::ColonyClient client(colony_settings_or_throw(colony::ColonyPaths::current()));
      // untrust reports whether the key was trusted before, which picks the message printed.
      const bool was = client.untrust(*untrust_key);
      std::cout << (was ? "No longer trusted: " : "Was not trusted: ")
                << colony::node_id_for_key(*untrust_key) << "\n";
      return 0;
    });
  });

  auto threats_json = std::make_shared<bool>(false);
  CLI::App* threats_cmd =
      group->add_subcommand("threats", "List the threats received from the colony");
  threats_cmd->add_flag("--json", *threats_json, "Print JSON");
  threats_cmd->callback([threats_json, &exit_code] {
    run_colony_command(exit_code, [&] { return threats(*threats_json); });
  });

  auto false_id = std::make_shared<std::string>();
  auto false_reason = std::make_shared<std::string>();
  CLI::App* false_cmd = group->add_subcommand(
      "mark-false", "Tell the colony a threat report was wrong (its sender loses weight)");
  false_cmd->add_option("message_id", *false_id, "The report's id (zelto colony threats)")
      ->required();
  false_cmd->add_option("--reason", *false_reason, "Why it was wrong");
  false_cmd->callback([false_id, false_reason, &exit_code] {
    run_colony_command(exit_code, [&] { return mark_false(*false_id, *false_reason); });
  });

  auto tail_options = std::make_shared<TailOptions>();
  CLI::App* tail_cmd =
      group->add_subcommand("tail", "Follow the team's run records live (until Ctrl+C)");
  tail_cmd->add_option("--node", tail_options->node, "Only this node's runs");
  tail_cmd->add_flag("--violations", tail_options->violations, "Only violations");
  tail_cmd
      ->add_option("--since", tail_options->since_minutes,
                   "Start this many minutes back instead of now")
      ->check(CLI::PositiveNumber);
  tail_cmd->add_option("--count", tail_options->count, "Stop after this many records");
  tail_cmd->add_flag("--json", tail_options->json, "One JSON object per line");
  tail_cmd->callback([tail_options, &exit_code] {
    run_colony_command(exit_code, [&] { return tail(*tail_options); });
  });

  auto runs_options = std::make_shared<RunsOptions>();
  CLI::App* runs_cmd = group->add_subcommand("runs", "List recent runs across the colony");
  runs_cmd->add_option("--node", runs_options->node, "Only this node's runs");
  runs_cmd->add_option("--limit", runs_options->limit, "How many runs")
      ->check(CLI::Range(1, 10000));
  runs_cmd->add_flag("--json", runs_options->json, "Print JSON");
  runs_cmd->callback([runs_options, &exit_code] {
    run_colony_command(exit_code, [&] { return runs(*runs_options); });
  });

  // The colony's policy commands are added to the same colony group.
  add_colony_policy_commands(app, *group, exit_code);
}

}  // namespace zelto::cli
