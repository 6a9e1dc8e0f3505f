// The colony against a real nats-server (JetStream, loopback port, temporary store) with
// shields in separate temporary homes: threats reach the other shields' threat memories,
// refused messages are dropped and counted, nothing is lost or repeated across a server
// restart, and the operator's trusted keys, shared policies and run records work end to end.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "nats_server.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/components/colony/exchange.hpp"
#include "zelto/components/dravel.hpp"
#include "zelto/components/shared_signatures.hpp"
#include "zelto/components/tamsik.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zc = zelto::components;
namespace colony = zelto::components::colony;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Keeps threats the way the colony agent does (through the threat memory's shared signatures)
// and counts every report it is given, to see that each arrives exactly once.
class CountingSink final : public colony::ThreatSink {
 public:
  explicit CountingSink(colony::ColonyPaths paths) : paths_(std::move(paths)) {}

  void apply(const colony::ThreatChanges& changes) override {
    // attempts counts every call, including those whose write throws. given_ is raised only after
    // apply_shared_signatures returns, so a failed batch is not counted and can be offered again.
    ++attempts;
    zc::SharedSignatureChanges shared;
    for (const auto& t : changes.added) {
      zc::SharedSignature s;
      s.message_id = t.message_id;
      s.origin_node = t.node;
      s.weight = t.weight;
      s.received_at = t.received_at;
      // A signature blocks only when the exchange accepted its sender; otherwise it is stored as a
      // hint.
      s.blocking = t.accepted;
      s.signature.threat_label = t.broadcast.threat_label;
      s.signature.threat_type = t.broadcast.threat_type;
      s.signature.sha256 = t.broadcast.content_sha256;
      s.signature.ssdeep = t.broadcast.content_ssdeep;
      shared.add.push_back(s);
    }
    shared.withdraw = changes.withdrawn;
    shared.node_blocking = changes.node_acceptance;
    zc::apply_shared_signatures(paths_.threats, paths_.hints, shared);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : changes.added) ++given_[t.message_id];
  }
  std::optional<std::string> origin_of(const std::string& id) override {
    return zc::shared_signature_origin(paths_.threats, paths_.hints, id);
  }

  int times(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // count() is checked first because operator[] on an unseen id would insert it and change
    // distinct().
    return given_.count(id) ? given_[id] : 0;
  }
  std::size_t distinct() {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_.size();
  }
  bool each_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, n] : given_) {
      if (n != 1) return false;
    }
    return true;
  }

  std::atomic<int> attempts{0};

 private:
  colony::ColonyPaths paths_;
  std::mutex mutex_;
  std::map<std::string, int> given_;
};

// One shield: a home with config.json naming the server, a node key, and an exchange.
struct Shield {
  colony::ColonyPaths paths;
  // A fresh key is made here, but make_shield replaces it with the one stored under the shield's
  // home. That way a restarted exchange uses the same key.
  colony::NodeIdentity identity = colony::NodeIdentity::generate();
  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<colony::Exchange> exchange;

  colony::ColonySettings settings() const { return colony::load_settings(paths); }

  // Starts the exchange: receiving (the agent's role) or only publishing.
  void start(bool receive, bool send_outbox = false, std::size_t run_bound = 10000,
             std::chrono::milliseconds trust_recheck = 5s) {
    // Settings are reloaded from the shield's config.json on each start, then the run bound
    // replaces outbox_run_records. The sink is attached only when the shield receives.
    colony::Exchange::Options o;
    o.trust_recheck = trust_recheck;
    o.settings = settings();
    o.settings.outbox_run_records = run_bound;
    o.paths = paths;
    o.identity = identity;
    o.receive_threats = receive;
    o.send_outbox = send_outbox;
    if (receive) o.sink = sink;
    o.close_flush = 300ms;
    exchange = std::make_unique<colony::Exchange>(std::move(o));
  }
  // Destroying the exchange is how a shield stops; start builds a new one with the same home and
  // identity.
  void stop() { exchange.reset(); }

  bool memory_matches(const std::string& file) {
    // Builds a threat database from the threats file on every call, so it reflects whatever the
    // sink last wrote.
    return zc::make_threat_database(paths.threats)->check_file(file).has_value();
  }
};

class Colony : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped, not failed, on machines without nats-server.
    if (!zelto::testing::NatsServer::available()) GTEST_SKIP() << "nats-server is not installed";
    // The process id and test name keep parallel runs apart. The folder is removed first in case
    // an earlier run left it behind.
    root_ = fs::temp_directory_path() /
            ("zelto-colony-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    server_ = std::make_unique<zelto::testing::NatsServer>(root_ / "server");
    // The operator shield is made while client_ is still null, so make_shield trusts its key
    // through a client of its own. client_ is then connected with the operator's settings.
    operator_ = make_shield("operator");
    client_ = connect_client(operator_->settings());
  }
  void TearDown() override {
    // Order matters: the client and the exchanges close first, then the server stops, then its
    // store folder is deleted.
    client_.reset();
    shields_.clear();
    server_.reset();
    fs::remove_all(root_);
  }

  // The server answers JetStream requests a moment after it listens.
  static std::unique_ptr<colony::ColonyClient> connect_client(const colony::ColonySettings& s) {
    // Retries every 50 ms for up to 15 s. Only zelto::Error is retried, and the last one is
    // rethrown after the deadline.
    const auto deadline = Clock::now() + 15s;
    for (;;) {
      try {
        return std::make_unique<colony::ColonyClient>(s, 1s);
      } catch (const zelto::Error&) {
        if (Clock::now() > deadline) throw;
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  Shield* make_shield(const std::string& name, bool trusted = true) {
    auto shield = std::make_unique<Shield>();
    shield->paths = colony::ColonyPaths::for_home((root_ / name).string());
    // save_join writes a config.json naming the test server, and load_or_create writes node.key,
    // so the home looks like a joined node.
    colony::save_join(shield->paths, {server_->url()}, "", "");
    shield->identity = colony::NodeIdentity::load_or_create(shield->paths.node_key);
    shield->sink = std::make_shared<CountingSink>(shield->paths);
    // The operator shield's key is trusted through client_ once it exists; the operator's own key
    // goes through the branch below.
    if (trusted && client_) client_->trust(shield->identity.public_key_hex(), "operator");
    if (trusted && !client_) {
      connect_client(shield->settings())->trust(shield->identity.public_key_hex(), "operator");
    }
    shields_.push_back(std::move(shield));
    return shields_.back().get();
  }

  std::string write_file(const std::string& name, const std::string& content) {
    const fs::path path = root_ / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static zc::ThreatBroadcast broadcast(const std::string& node, const std::string& content,
                                       const std::string& label = "Killed task: code_execution") {
    // Every field except node, content and label is fixed, so calls differ only through those
    // three. The message id is computed from the finished broadcast.
    zc::ThreatBroadcast b;
    b.origin_node = node;
    b.created_at = 1700000000.0;
    b.threat_hash = zelto::common::sha256_hex(content);
    b.threat_label = label;
    b.threat_type = "runtime_kill";
    b.severity = 0.8;
    b.feature_vector.assign(15, 0.0);
    b.kill_reason = "[]";
    b.content_sha256 = zelto::common::sha256_hex(content);
    b.message_id = zc::broadcast_message_id(b);
    return b;
  }

  // Publishes raw bytes to a subject, as a misbehaving client could.
  void publish_raw(const std::string& subject, const std::string& data,
                   const std::string& message_id = "") {
    // Bypasses the exchange with a bare connection and an unsigned JetStream publish, so the
    // receiver sees exactly these bytes. A non-empty message_id is set as the JetStream message
    // id, which the server uses to drop later messages with the same id.
    natsConnection* nc = nullptr;
    // ASSERT_ inside a void helper only returns from the helper; the calling test goes on.
    ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->url().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    if (!message_id.empty()) options.MsgId = message_id.c_str();
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_Publish(&ack, js, subject.c_str(), data.data(), static_cast<int>(data.size()),
                         &options, nullptr),
              NATS_OK);
    jsPubAck_Destroy(ack);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }

  fs::path root_;
  std::unique_ptr<zelto::testing::NatsServer> server_;
  std::unique_ptr<colony::ColonyClient> client_;
  std::vector<std::unique_ptr<Shield>> shields_;
  Shield* operator_ = nullptr;
};

}  // namespace

TEST_F(Colony, AThreatKilledOnOneShieldIsInTheOthersThreatMemoryWithinASecond) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  Shield* c = make_shield("c");
  // Only b and c run exchanges; a's report comes from its gossip component below.
  b->start(true);
  c->start(true);
  ASSERT_TRUE(wait_until([&] {
    return b->exchange->state() == colony::LinkState::ACTIVE &&
           c->exchange->state() == colony::LinkState::ACTIVE;
  }));
  const std::string script = write_file("evil.sh", "sleep 30 # marker 4711\n");
  // Confirms the script is unknown before the broadcast, so the later match must come from the
  // colony.
  ASSERT_FALSE(b->memory_matches(script));

  // The task side: the gossip component of shield A, as the orchestrator uses it.
  auto reputation = zc::make_reputation_engine();
  // The gossip component gets a's home folder, so its report is sent as node a, which origin_of
  // checks at the end.
  auto gossip = zc::make_gossip_protocol("zelto_task0001", *reputation,
                                         fs::path(a->paths.zelto_dir).parent_path().string());
  zc::ThreatBroadcastArgs args{zelto::common::sha256_hex("sh evil.sh"),
                               "Killed task: code_execution",
                               "runtime_kill",
                               0.8,
                               std::vector<double>(15, 0.0),
                               "['Timeout exceeded: 0.5s']",
                               script};
  // Timing starts before the broadcast is created, so the delay covers creation, delivery and
  // storage in both memories.
  const auto sent_at = Clock::now();
  const zc::ThreatBroadcast sent = gossip->create_threat_broadcast(args);
  EXPECT_TRUE(
      wait_until([&] { return b->memory_matches(script) && c->memory_matches(script); }, 1s))
      << "not in both threat memories within a second";
  const auto delay = Clock::now() - sent_at;
  EXPECT_LT(delay, 1s);
  gossip.reset();  // the task process ends

  EXPECT_EQ(b->sink->times(sent.message_id), 1);
  EXPECT_EQ(c->sink->times(sent.message_id), 1);
  const auto match = zc::make_threat_database(b->paths.threats)->check_file(script);
  EXPECT_EQ(match->signature.threat_label, "Killed task: code_execution");
  // A similarity of 1.0 means the stored signature matched the script's exact content.
  EXPECT_EQ(match->similarity, 1.0);
  EXPECT_EQ(*b->sink->origin_of(sent.message_id), a->identity.node_id());
}

TEST_F(Colony, UntrustedForgedTamperedAndMalformedMessagesAreDroppedAndCounted) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  Shield* stranger = make_shield("stranger", /*trusted=*/false);
  b->start(true);

  const zc::ThreatBroadcast good = broadcast(a->identity.node_id(), "good\n");
  // A valid message sealed by the trusted node a. It is published last, so every bad message
  // reaches b before it.
  const std::string good_line = colony::seal_message(
      a->identity, "threat", good.message_id, nlohmann::json::parse(zc::to_json(good).dump()), 1.0);
  std::string tampered = good_line;
  // Swaps 14 characters for 14 others, so the JSON stays well formed while the signed text no
  // longer matches its signature.
  tampered.replace(tampered.find("code_execution"), 14, "web_browsing__");
  const zc::ThreatBroadcast other = broadcast(a->identity.node_id(), "other\n");
  std::string forged = colony::seal_message(stranger->identity, "threat", other.message_id,
                                            nlohmann::json::parse(zc::to_json(other).dump()), 1.0);
  // The stranger signs the message, then every copy of its key and node id is replaced by a's. The
  // message claims a trusted sender, but its signature does not fit that key.
  for (const auto& [from, to] :
       {std::pair{stranger->identity.public_key_hex(), a->identity.public_key_hex()},
        std::pair{stranger->identity.node_id(), a->identity.node_id()}}) {
    for (std::size_t at; (at = forged.find(from)) != std::string::npos;)
      forged.replace(at, from.size(), to);
  }
  const std::string subject = "zelto.threats." + a->identity.node_id() + ".report";
  publish_raw(subject, tampered);
  publish_raw(subject, forged);
  publish_raw(subject, "not a message at all");
  // The stranger's own correctly signed report is the one that must count as untrusted.
  stranger->start(false);
  stranger->exchange->publish_threat(broadcast(stranger->identity.node_id(), "strange\n"));
  // Waiting for the send keeps the untrusted report ahead of good_line.
  ASSERT_TRUE(stranger->exchange->wait_until_sent(10s));
  publish_raw(subject, good_line);

  ASSERT_TRUE(wait_until([&] { return b->sink->distinct() == 1; }));
  // The receiver counts a message once its sink has it, so the count may follow a moment later.
  ASSERT_TRUE(wait_until([&] {
    const colony::Counters c = b->exchange->counters();
    // Four drops: tampered and forged as bad signatures, plain text as malformed, and the
    // stranger's report as untrusted.
    return c.dropped() == 4 && c.received == 1;
  }));
  const colony::Counters counts = b->exchange->counters();
  EXPECT_EQ(counts.dropped_untrusted, 1u);
  EXPECT_EQ(counts.dropped_bad_signature, 2u);
  EXPECT_EQ(counts.dropped_malformed, 1u);
  EXPECT_EQ(counts.received, 1u);
  EXPECT_EQ(b->sink->times(good.message_id), 1);
  // Only the good report became a shared signature in b's threat file.
  EXPECT_EQ(zc::read_shared_signatures(b->paths.threats, true).size(), 1u);
}

TEST_F(Colony, AKeyTheOperatorRemovedIsRefusedOnceTheReceiverChecksAgain) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  a->start(false);
  // A 200 ms recheck lets the test outlast b's cached trust without the 5 s default.
  b->start(true, false, 10000, /*trust_recheck=*/200ms);
  const std::string before = a->exchange->publish_threat(broadcast(a->identity.node_id(), "b\n"));
  ASSERT_TRUE(wait_until([&] { return b->sink->times(before) == 1; }));

  ASSERT_TRUE(client_->untrust(a->identity.public_key_hex()));
  // B believed A's key when it took the first report; it asks again after trust_recheck.
  std::this_thread::sleep_for(300ms);
  a->exchange->publish_threat(broadcast(a->identity.node_id(), "after\n"));
  // The second report is counted as untrusted and never reaches the sink.
  ASSERT_TRUE(wait_until([&] { return b->exchange->counters().dropped_untrusted == 1; }));
  EXPECT_EQ(b->sink->distinct(), 1u);
  EXPECT_EQ(b->exchange->counters().received, 1u);
}

TEST_F(Colony, WithTheServerDownNothingWaitsAndEverythingArrivesOnceAfterItsReturn) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  Shield* c = make_shield("c");
  a->start(false);
  b->start(true);
  c->start(true);
  // Only a's state is awaited, because only a publishes while the server is down.
  ASSERT_TRUE(wait_until([&] { return a->exchange->state() == colony::LinkState::ACTIVE; }));
  server_->stop();
  // CONNECTING shows that a noticed the loss, so the publishes below happen while it is offline.
  ASSERT_TRUE(wait_until([&] { return a->exchange->state() == colony::LinkState::CONNECTING; }));

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(a->exchange->publish_threat(
        broadcast(a->identity.node_id(), "while down " + std::to_string(i) + "\n")));
  }
  for (int i = 0; i < 20; ++i) {
    // Each run record is (run id, kind, body); the last one is marked end.
    a->exchange->publish_run_record({"run-1", i == 19 ? "end" : "event", {{"index", i}}});
  }
  // 5 threats plus 20 run records, all waiting, well under the default run bound of 10000.
  EXPECT_EQ(a->exchange->pending(), 25u);

  server_->start();
  ASSERT_TRUE(a->exchange->wait_until_sent(20s));
  for (Shield* s : {b, c}) {
    ASSERT_TRUE(wait_until([&] { return s->sink->distinct() == ids.size(); }));
    for (const auto& id : ids) EXPECT_EQ(s->sink->times(id), 1);
  }
  // With no filter and a count of 0, every run record in the stream is read, as the count of 2 in
  // a later test shows.
  auto client = connect_client(operator_->settings());
  const auto records = client->read_run_records({}, 0, operator_->identity);
  std::multiset<int> indexes;
  for (const auto& r : records) indexes.insert(r.body["index"].get<int>());
  EXPECT_EQ(indexes.size(), 20u);
  // The multiset size confirms 20 records were read, and the set size confirms 20 distinct
  // indexes, so none arrived twice.
  EXPECT_EQ(std::set<int>(indexes.begin(), indexes.end()).size(), 20u) << "a record repeated";
  EXPECT_EQ(a->exchange->counters().sent, 25u);
}

TEST_F(Colony, ARestartedShieldReceivesWhatItMissedAndNothingTwice) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  a->start(false);
  b->start(true);
  const std::string before = a->exchange->publish_threat(broadcast(a->identity.node_id(), "x\n"));
  ASSERT_TRUE(wait_until([&] { return b->sink->times(before) == 1; }));
  // b's exchange is destroyed, so the next three reports sit only in the stream while b is away.
  b->stop();

  std::vector<std::string> missed;
  for (int i = 0; i < 3; ++i) {
    missed.push_back(a->exchange->publish_threat(
        broadcast(a->identity.node_id(), "missed " + std::to_string(i) + "\n")));
  }
  ASSERT_TRUE(a->exchange->wait_until_sent(10s));
  b->start(true);  // same node key: the same durable consumer
  ASSERT_TRUE(wait_until([&] { return b->sink->distinct() == 4; }));
  for (const auto& id : missed) EXPECT_EQ(b->sink->times(id), 1);
  EXPECT_EQ(b->sink->times(before), 1);
  EXPECT_TRUE(b->sink->each_once());
}

TEST_F(Colony, ABatchTheThreatMemoryCouldNotKeepIsKeptOnceItCan) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  fs::create_directories(b->paths.zelto_dir);
  // Leaves the threat file as invalid JSON, so every batch the sink applies throws.
  std::ofstream(b->paths.threats) << "[{\"threat_label\": ";  // broken by hand
  a->start(false);
  b->start(true);
  const std::string first = a->exchange->publish_threat(broadcast(a->identity.node_id(), "1\n"));
  const std::string second = a->exchange->publish_threat(broadcast(a->identity.node_id(), "2\n"));
  ASSERT_TRUE(a->exchange->wait_until_sent(10s));
  // Two or more attempts show the failed batch is offered again, not dropped.
  ASSERT_TRUE(wait_until([&] { return b->sink->attempts >= 2; })) << "tried again";
  EXPECT_EQ(b->sink->distinct(), 0u);
  // Once the file holds an empty JSON list, the next retry succeeds.
  std::ofstream(b->paths.threats) << "[]";  // fixed
  ASSERT_TRUE(wait_until([&] { return b->sink->distinct() == 2; }));
  EXPECT_TRUE(b->sink->each_once());
  EXPECT_EQ(zc::read_shared_signatures(b->paths.threats, true).size(), 2u);
  // received counts each report once, although the batch was offered several times.
  EXPECT_EQ(b->exchange->counters().received, 2u);
}

TEST_F(Colony, WhatAnEndedProcessLeftInTheOutboxIsSentByTheAgent) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  b->start(true);
  // b starts while the server is up; the server then stops before a starts.
  server_->stop();
  // A short-lived process (a task run) while the servers are away.
  a->start(false);
  const std::string t1 = a->exchange->publish_threat(broadcast(a->identity.node_id(), "t1\n"));
  const std::string t2 = a->exchange->publish_threat(broadcast(a->identity.node_id(), "t2\n"));
  for (int i = 0; i < 3; ++i) a->exchange->publish_run_record({"run-9", "event", {{"index", i}}});
  // Stopping a with the server down leaves 2 report files and a run file of 3 records.
  // count_waiting adds these to 5.
  a->stop();
  EXPECT_EQ(colony::outbox_waiting(a->paths), 5u);

  server_->start();
  // send_outbox makes this exchange send what the outbox holds; the earlier exchange only
  // published its own messages.
  a->start(false, /*send_outbox=*/true);  // the agent of shield A
  ASSERT_TRUE(wait_until([&] { return b->sink->distinct() == 2; }));
  // A count of 0 means every report and run file was removed after it was sent.
  ASSERT_TRUE(wait_until([&] { return colony::outbox_waiting(a->paths) == 0; }));
  EXPECT_EQ(b->sink->times(t1), 1);
  EXPECT_EQ(b->sink->times(t2), 1);
  auto client = connect_client(operator_->settings());
  EXPECT_EQ(client->read_run_records({}, 0, operator_->identity).size(), 3u);
}

TEST_F(Colony, AFullQueueDropsTheOldestRunRecordsAndNeverAThreat) {
  Shield* a = make_shield("a");
  server_->stop();
  // Bound 5 with the server down, so run records must either wait in the queue or be dropped.
  a->start(false, false, /*run_bound=*/5);
  std::vector<std::string> threats;
  for (int i = 0; i < 12; ++i) {
    a->exchange->publish_run_record({"run-2", "event", {{"index", i}}});
    // Threats go out at i = 0, 4 and 8: three in all.
    if (i % 4 == 0) {
      threats.push_back(a->exchange->publish_threat(
          broadcast(a->identity.node_id(), "t" + std::to_string(i) + "\n")));
    }
  }
  // 12 run records against a bound of 5 means 7 dropped, leaving indexes 7 to 11, which the reads
  // below check.
  EXPECT_EQ(a->exchange->counters().dropped_run_records, 7u);
  // 3 threats plus the 5 run records kept.
  EXPECT_EQ(a->exchange->pending(), 3u + 5u);
  server_->start();
  ASSERT_TRUE(a->exchange->wait_until_sent(20s));
  auto client = connect_client(operator_->settings());
  const auto records = client->read_run_records({}, 0, operator_->identity);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.front().body["index"], 7);
  EXPECT_EQ(records.back().body["index"], 11);
  const auto streams = client->streams();
  // The first stream listed is checked for all three threat reports.
  EXPECT_EQ(streams[0].messages, 3u) << "every threat report reached the stream";
}

TEST_F(Colony, AReportMarkedFalseIsForgottenAndItsSenderOnlyHintsAfterwards) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  a->start(false);
  b->start(true);
  const std::string first_file = write_file("first", "first script\n");
  const std::string first =
      a->exchange->publish_threat(broadcast(a->identity.node_id(), "first script\n"));
  ASSERT_TRUE(wait_until([&] { return b->memory_matches(first_file); }));

  // Any client that may publish can take an id first, and the servers then keep the first
  // message of that id only: a verdict's id must not be one such a client can work out.
  publish_raw(
      "zelto.threats.x.verdict", "taken",
      zelto::common::sha256_hex("false_report\n" + first + "\n" + operator_->identity.node_id()));
  operator_->start(false);
  // The operator's exchange sends the verdict, and b then removes the first report's signature
  // from its memory.
  operator_->exchange->publish_false_report(first, "our own backup job");
  ASSERT_TRUE(wait_until([&] { return !b->memory_matches(first_file); }));

  const std::string second_file = write_file("second", "second script\n");
  const std::string second =
      a->exchange->publish_threat(broadcast(a->identity.node_id(), "second script\n"));
  ASSERT_TRUE(wait_until([&] { return b->sink->times(second) == 1; }));
  // After the false report, a's weight is below the acceptance weight, so its next report is
  // stored only as a hint.
  EXPECT_FALSE(b->memory_matches(second_file)) << "a sender below the acceptance weight hints";
  const auto hints = zc::read_shared_signatures(b->paths.hints, false);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].message_id, second);
  EXPECT_LT(hints[0].weight, colony::kAcceptanceWeight);
}

TEST_F(Colony, TrustedKeysAndSharedPolicies) {
  Shield* a = make_shield("a");
  Shield* stranger = make_shield("stranger", false);
  std::set<std::string> keys;
  for (const auto& k : client_->trusted_keys()) keys.insert(k.public_key_hex);
  // So far only the operator's key and a's key are trusted; the stranger was never added.
  EXPECT_EQ(keys, (std::set<std::string>{operator_->identity.public_key_hex(),
                                         a->identity.public_key_hex()}));
  // Text that is not a valid public key is refused.
  EXPECT_THROW(client_->trust("abc", "me"), zelto::ValueError);
  EXPECT_TRUE(client_->untrust(a->identity.public_key_hex()));
  EXPECT_FALSE(client_->is_trusted(a->identity.public_key_hex()));
  // Untrusting a key that is no longer trusted returns false.
  EXPECT_FALSE(client_->untrust(a->identity.public_key_hex()));
  client_->trust(a->identity.public_key_hex(), "operator");

  // The fingerprint check used by both publisher and reader: the first 16 hex characters of the
  // text's SHA-256.
  const auto fingerprint = [](const std::string& text) {
    return zelto::common::sha256_hex(text).substr(0, 16);
  };
  const std::string yaml = "name: github-bot\nrules:\n  - allow github.com\n";
  client_->put_policy(a->identity, {"github-bot", yaml, fingerprint(yaml), "", 0.0});
  const auto fetched = client_->get_policy("github-bot", operator_->identity, fingerprint);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->text, yaml);
  EXPECT_EQ(fetched->published_by, a->identity.node_id());
  EXPECT_FALSE(client_->get_policy("nothing-here", operator_->identity, fingerprint));
  EXPECT_EQ(client_->policy_names(), (std::vector<std::string>{"github-bot"}));

  // Published under a fingerprint the text does not have: refused on arrival.
  client_->put_policy(a->identity, {"lying", yaml, "0000000000000000", "", 0.0});
  EXPECT_THROW(client_->get_policy("lying", operator_->identity, fingerprint), zelto::ValueError);
  // Published by a key nobody trusts.
  client_->put_policy(stranger->identity, {"strange", yaml, fingerprint(yaml), "", 0.0});
  EXPECT_THROW(client_->get_policy("strange", operator_->identity, fingerprint), zelto::ValueError);
  // A path-like policy name is refused when the policy is published.
  EXPECT_THROW(client_->put_policy(a->identity, {"../x", yaml, "", "", 0.0}), zelto::ValueError);
}

TEST_F(Colony, RunRecordsAreListedByNodeAndKindAndFollowedAcrossARestart) {
  Shield* a = make_shield("a");
  Shield* b = make_shield("b");
  a->start(false);
  b->start(false);
  a->exchange->publish_run_record({"run-a", "start", {{"command", "python3 bot.py"}}});
  a->exchange->publish_run_record({"run-a", "violation", {{"host", "evil.example"}}});
  b->exchange->publish_run_record({"run-b", "violation", {{"host", "other.example"}}});
  a->exchange->publish_run_record({"run-a", "end", {{"status", "killed"}}});
  ASSERT_TRUE(a->exchange->wait_until_sent(10s));
  ASSERT_TRUE(b->exchange->wait_until_sent(10s));
  // B's record on A's subject, and a kind that is none: neither is listed (as A's or at all).
  const nlohmann::json forged_body = {{"run_id", "run-a"},
                                      {"record", {{"host", "forged.example"}}}};
  // Signed by b but published on a's subject, so it must not be listed as a's record.
  publish_raw("zelto.runs." + a->identity.node_id() + ".violation",
              colony::seal_message(b->identity, "run_violation", "forged-1", forged_body, 1.0));
  // run_other is not a run record kind, so the record is skipped.
  publish_raw("zelto.runs." + b->identity.node_id() + ".violation",
              colony::seal_message(b->identity, "run_other", "forged-2", forged_body, 1.0));

  std::uint64_t skipped = 0;
  const auto violations =
      client_->read_run_records({"", "violation", 0}, 0, operator_->identity, &skipped);
  // Both forged messages are skipped and counted, not returned.
  EXPECT_EQ(skipped, 2u);
  std::set<std::string> hosts;
  for (const auto& v : violations) hosts.insert(v.body["host"].get<std::string>());
  EXPECT_EQ(hosts, (std::set<std::string>{"evil.example", "other.example"}));
  const auto of_a =
      client_->read_run_records({a->identity.node_id(), "", 0}, 0, operator_->identity);
  ASSERT_EQ(of_a.size(), 3u);
  EXPECT_EQ(of_a[0].kind, "start");
  EXPECT_EQ(of_a[2].body["status"], "killed");
  // A count of 2 returns just two records.
  EXPECT_EQ(client_->read_run_records({}, 2, operator_->identity).size(), 2u);
  // A node filter that holds a dot is refused.
  EXPECT_THROW(client_->read_run_records({"a.b", "", 0}, 0, operator_->identity),
               zelto::ValueError);

  // A follower from a point in time sees what came after it, also across a server restart.
  const double since = zelto::common::now_seconds();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<int> followed;
  auto follower_client = connect_client(operator_->settings());
  std::thread follower([&] {
    follower_client->follow_run_records(
        {"", "", since}, operator_->identity,
        [&](const colony::ColonyRunRecord& r) {
          std::lock_guard<std::mutex> lock(mutex);
          followed.push_back(r.body.value("index", -1));
        },
        stop, 4);
  });
  // Sets stop and joins the follower on every exit from the test, including a failed ASSERT that
  // returns early. The thread never outlives the locals it uses.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, follower};
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return followed.size();
  };
  a->exchange->publish_run_record({"run-c", "event", {{"index", 0}}});
  a->exchange->publish_run_record({"run-c", "event", {{"index", 1}}});
  // On failure, the message prints the pending, stored and followed counts to show where records
  // stopped.
  ASSERT_TRUE(wait_until([&] { return seen() == 2; }))
      << "pending " << a->exchange->pending() << ", in stream "
      << client_->read_run_records({}, 0, operator_->identity).size() << ", followed " << seen()
      << " first " << (seen() ? followed[0] : -9);
  // Index 2 is published while the server is down and must still reach the follower, in order,
  // after the restart.
  server_->stop();
  a->exchange->publish_run_record({"run-c", "event", {{"index", 2}}});
  server_->start();
  a->exchange->publish_run_record({"run-c", "end", {{"index", 3}}});
  ASSERT_TRUE(wait_until([&] { return seen() == 4; }, 30s));
  // The follower thread may still be running, so followed is read under its mutex.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(followed, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Colony, ASupervisedRunsRecordReachesTheTeamStream) {
  Shield* a = make_shield("a");
  // The run belongs to shield A: its home is the process's HOME while it runs.
  const std::string home = fs::path(a->paths.zelto_dir).parent_path().string();
  // HOME points at a's home for the run and is restored by RestoreHome on every exit from the
  // test.
  const char* old_home = ::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  struct RestoreHome {
    std::string value;
    ~RestoreHome() { ::setenv("HOME", value.c_str(), 1); }
  } restore{saved_home};
  // The policy allows a.com only, so the command's b.com URL becomes the single violation checked
  // below.
  fs::create_directories(a->paths.zelto_dir + "/policies");
  std::ofstream(a->paths.zelto_dir + "/policies/bot.yaml")
      << "name: bot\nrules:\n  - {action: ALLOW, category: net_connect, pattern: a.com}\n";

  std::string run_id;
  {
    // A command line's bytes need not be UTF-8 (a Latin-1 file name): its start and end
    // records were lost to the colony.
    auto run = zelto::supervision::RunSession::create(
        "echo https://a.com/ https://b.com/ # caf\xe9", "bot");
    // The run and its exchange are destroyed at the closing brace; the records are then read back
    // from the stream.
    run->start(nullptr);
    ASSERT_TRUE(wait_until([&] { return run->exit_code().has_value(); }));
    run_id = run->record_id();
  }  // the run and its exchange end here, as when the launcher exits
  // The end record is awaited, since it is the last record of the run.
  ASSERT_TRUE(wait_until([&] {
    return client_->read_run_records({a->identity.node_id(), "end", 0}, 0, operator_->identity)
               .size() == 1;
  }));
  const auto records = client_->read_run_records({}, 0, operator_->identity);
  std::vector<std::string> kinds;
  for (const auto& r : records) {
    EXPECT_EQ(r.run_id, run_id);
    kinds.push_back(r.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "event", "violation", "end"}));
  EXPECT_EQ(records[2].body["host"], "b.com");
  EXPECT_EQ(records[3].body["violations"], 1);
  // The stored command holds the byte sequence shown in place of the non-UTF-8 byte, so the record
  // was kept, not lost.
  EXPECT_EQ(records[0].body["command"], "echo https://a.com/ https://b.com/ # caf\xef\xbf\xbd");
}
