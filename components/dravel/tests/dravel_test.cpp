// The exchange's parts that need no server: reputation, broadcasts and their content hashes,
// node keys, signed messages, settings and the outbox.
#include "zelto/components/dravel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "../src/outbox.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/identity.hpp"
#include "zelto/components/colony/settings.hpp"

namespace zc = zelto::components;
namespace colony = zelto::components::colony;
namespace fs = std::filesystem;

namespace {

zc::ThreatBroadcastArgs kill_args(const std::string& label = "Killed task: code_execution") {
  return {std::string(64, 'a'),         label, "runtime_kill", 0.8, std::vector<double>(15, 0.0),
          "['Timeout exceeded: 2.0s']", ""};
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("zelto-dravel-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = home_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path home_;
};

}  // namespace

TEST(Reputation, NeutralStartAndScoresStayWithinBounds) {
  auto rep = zc::make_reputation_engine();
  EXPECT_EQ(rep->score("peer"), zc::kNeutralReputation);
  rep->adjust("peer", 0.3);
  EXPECT_DOUBLE_EQ(rep->score("peer"), 0.8);
  rep->adjust("peer", 5.0);
  EXPECT_EQ(rep->score("peer"), 1.0);
  rep->adjust("peer", -7.0);
  EXPECT_EQ(rep->score("peer"), 0.0);
  EXPECT_EQ(rep->score("other"), zc::kNeutralReputation);
  EXPECT_THROW(rep->adjust("peer", std::nan("")), zelto::ValueError);
  EXPECT_EQ(rep->score("peer"), 0.0);
}

using ReputationFile = TempHome;

TEST_F(ReputationFile, ScoresSurviveAndABrokenFileIsAnError) {
  const std::string path = (home_ / "reputation.json").string();
  zc::make_reputation_engine(path)->adjust("peer", -0.2);
  EXPECT_DOUBLE_EQ(zc::make_reputation_engine(path)->score("peer"), 0.3);
  write("reputation.json", "{not json");
  EXPECT_THROW(zc::make_reputation_engine(path), zelto::ValueError);
}

using Gossip = TempHome;

TEST_F(Gossip, BroadcastCarriesArgumentsOriginTimeAndContentId) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("zelto_1234abcd", *rep, home_.string());
  const double before = zelto::common::now_seconds();
  const zc::ThreatBroadcast b = gossip->create_threat_broadcast(kill_args());
  EXPECT_EQ(b.origin_node, "zelto_1234abcd");
  EXPECT_EQ(gossip->node_id(), "zelto_1234abcd");
  EXPECT_GE(b.created_at, before);
  EXPECT_LE(b.created_at, zelto::common::now_seconds());
  EXPECT_EQ(b.threat_label, "Killed task: code_execution");
  EXPECT_EQ(b.kill_reason, "['Timeout exceeded: 2.0s']");
  EXPECT_TRUE(b.content_sha256.empty());
  ASSERT_EQ(b.message_id.size(), 64u);
  EXPECT_EQ(b.message_id, zc::broadcast_message_id(b));

  // Every field is covered by the id, and the JSON form reads back to the same broadcast.
  zc::ThreatBroadcast changed = b;
  changed.kill_reason += "x";
  EXPECT_NE(zc::broadcast_message_id(changed), b.message_id);
  changed = b;
  changed.content_sha256 = std::string(64, 'b');
  EXPECT_NE(zc::broadcast_message_id(changed), b.message_id);
  const auto json = zc::to_json(b);
  EXPECT_EQ(json.begin().key(), "message_id");
  EXPECT_EQ(json.size(), 9u);  // no content hashes: the fields it always had
  const zc::ThreatBroadcast back = zc::broadcast_from_json(nlohmann::json::parse(json.dump()));
  EXPECT_EQ(back.message_id, b.message_id);
  EXPECT_EQ(back.feature_vector, b.feature_vector);

  nlohmann::json tampered = nlohmann::json::parse(json.dump());
  tampered["threat_label"] = "Harmless";
  EXPECT_THROW(zc::broadcast_from_json(tampered), zelto::ValueError);
  tampered = nlohmann::json::parse(json.dump());
  tampered.erase("kill_reason");
  EXPECT_THROW(zc::broadcast_from_json(tampered), zelto::ValueError);
}

TEST_F(Gossip, ContentHashesOnlyForRealContent) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep, home_.string());
  std::string big;
  for (int i = 0; big.size() < 8192; ++i)
    big += "line " + std::to_string(i * 7919) + " of a script\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the path does not exist
    bool sha, fuzzy;
  } cases[] = {
      {"small script", "sleep 30 # marker\n", true, false},
      {"large script", big, true, true},
      {"blank file matches any blank file", " \n\t\n", false, false},
      {"empty file", "", false, false},
      {"missing file", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = kill_args();
    args.content_path = (home_ / "content").string();
    fs::remove(args.content_path);
    if (c.content) write("content", *c.content);
    const zc::ThreatBroadcast b = gossip->create_threat_broadcast(args);
    EXPECT_EQ(b.content_sha256.empty(), !c.sha);
    if (c.sha) {
      EXPECT_EQ(b.content_sha256, zelto::common::sha256_hex(*c.content));
    }
    EXPECT_EQ(b.content_ssdeep.empty(), !c.fuzzy);
  }
  auto args = kill_args();
  args.content_path = home_.string();  // a folder
  EXPECT_TRUE(gossip->create_threat_broadcast(args).content_sha256.empty());
}

TEST_F(Gossip, OutboxKeepsTheMostRecentBroadcastsOldestFirst) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep, home_.string());
  EXPECT_TRUE(gossip->outbox().empty());
  for (std::size_t i = 0; i < zc::kOutboxCapacity + 5; ++i) {
    gossip->create_threat_broadcast(kill_args("label " + std::to_string(i)));
  }
  const auto outbox = gossip->outbox();
  ASSERT_EQ(outbox.size(), zc::kOutboxCapacity);
  EXPECT_EQ(outbox.front().threat_label, "label 5");
  EXPECT_EQ(outbox.back().threat_label, "label " + std::to_string(zc::kOutboxCapacity + 4));
  EXPECT_FALSE(fs::exists(home_ / ".zelto")) << "a shield that never joined writes nothing";
}

TEST_F(Gossip, RefusesValuesThatCannotTravelAsJson) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep, home_.string());
  auto bad_severity = kill_args();
  bad_severity.severity = 1.5;
  auto bad_feature = kill_args();
  bad_feature.feature_vector[3] = INFINITY;
  EXPECT_THROW(gossip->create_threat_broadcast(bad_severity), zelto::ValueError);
  EXPECT_THROW(gossip->create_threat_broadcast(bad_feature), zelto::ValueError);
  EXPECT_TRUE(gossip->outbox().empty());
}

TEST_F(Gossip, AMisconfiguredColonyFailsTheBroadcastNotTheComponent) {
  write(".zelto/config.json", R"({"colony": {"servers": ["http://wrong"]}})");
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep, home_.string());
  EXPECT_THROW(gossip->create_threat_broadcast(kill_args()), zelto::ValueError);
  EXPECT_EQ(gossip->outbox().size(), 1u) << "the broadcast is still kept locally";
}

TEST_F(Gossip, AKillReasonThatIsNotUtf8StillReachesTheColony) {
  // Nothing listens there: the report waits in the outbox.
  write(".zelto/config.json", R"({"colony": {"servers": ["nats://127.0.0.1:1"]}})");
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep, home_.string());
  auto args = kill_args();
  args.kill_reason = std::string("['Blocked: caf\xe9']");
  const zc::ThreatBroadcast sent = gossip->create_threat_broadcast(args);
  gossip.reset();
  std::vector<fs::path> waiting;
  for (const auto& e : fs::directory_iterator(home_ / ".zelto/colony/outbox")) {
    if (e.path().filename().string().starts_with("t-")) waiting.push_back(e.path());
  }
  ASSERT_EQ(waiting.size(), 1u);
  std::ifstream in(waiting[0]);
  std::string subject, id, line;
  std::getline(in, subject);
  std::getline(in, id);
  std::getline(in, line);
  const auto opened = colony::open_message(line, [](const std::string&) { return true; });
  ASSERT_TRUE(opened.message);
  const zc::ThreatBroadcast received = zc::broadcast_from_json(opened.message->body);
  EXPECT_EQ(received.message_id, sent.message_id) << "a receiver accepts it as it was sent";
  EXPECT_EQ(received.kill_reason, "['Blocked: caf\xef\xbf\xbd']");
}

using NodeKey = TempHome;

TEST_F(NodeKey, MadeOncePrivateAndReadBack) {
  const std::string path = (home_ / "colony" / "node.key").string();
  EXPECT_FALSE(colony::NodeIdentity::load(path));
  const colony::NodeIdentity made = colony::NodeIdentity::load_or_create(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / "colony").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const colony::NodeIdentity again = colony::NodeIdentity::load_or_create(path);
  EXPECT_EQ(again.public_key_hex(), made.public_key_hex());
  EXPECT_EQ(again.node_id(), colony::node_id_for_key(made.public_key_hex()));
  EXPECT_EQ(made.node_id().rfind("zelto_", 0), 0u);
  EXPECT_EQ(made.node_id().size(), 6u + 16u);

  ::chmod(path.c_str(), 0644);
  EXPECT_THROW(colony::NodeIdentity::load(path), zelto::ValueError);
  ::chmod(path.c_str(), 0600);
  write("colony/node.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ::chmod(path.c_str(), 0600);
  EXPECT_THROW(colony::NodeIdentity::load(path), zelto::ValueError);
}

TEST(SignedMessage, OnlyAnIntactMessageFromATrustedKeyOpens) {
  const colony::NodeIdentity alice = colony::NodeIdentity::generate();
  const colony::NodeIdentity mallory = colony::NodeIdentity::generate();
  const auto trusted = [&](const std::string& key) { return key == alice.public_key_hex(); };
  const nlohmann::json body = {{"label", "x"}, {"severity", 0.8}};
  const std::string good = colony::seal_message(alice, "threat", "id-1", body, 1700000000.5);

  const colony::OpenResult opened = colony::open_message(good, trusted);
  ASSERT_TRUE(opened.message) << opened.detail;
  EXPECT_EQ(opened.message->kind, "threat");
  EXPECT_EQ(opened.message->node, alice.node_id());
  EXPECT_EQ(opened.message->id, "id-1");
  EXPECT_EQ(opened.message->body, body);
  EXPECT_EQ(opened.message->sent_at, 1700000000.5);

  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Mallory's signature under Alice's key and node id: the signature does not verify.
  std::string forged = colony::seal_message(mallory, "threat", "id-1", body, 1700000000.5);
  forged = replace(replace(forged, mallory.public_key_hex(), alice.public_key_hex()),
                   mallory.node_id(), alice.node_id());
  // Mallory signing honestly, but claiming Alice's node id.
  const std::string impostor = [&] {
    nlohmann::json doc = {
        {"kind", "threat"}, {"node", alice.node_id()}, {"key", mallory.public_key_hex()},
        {"id", "x"},        {"sent_at", 1.0},          {"body", body}};
    const std::string json = doc.dump();
    return "zelto1 " + zelto::common::base64_encode(mallory.sign(json)) + " " + json;
  }();
  struct Case {
    const char* name;
    std::string line;
    colony::Refusal refusal;
  } cases[] = {
      {"tampered field", replace(good, "0.8", "0.1"), colony::Refusal::BAD_SIGNATURE},
      {"tampered id", replace(good, "id-1", "id-2"), colony::Refusal::BAD_SIGNATURE},
      {"forged signature", forged, colony::Refusal::BAD_SIGNATURE},
      {"node id of another key", impostor, colony::Refusal::BAD_SIGNATURE},
      {"untrusted key", colony::seal_message(mallory, "threat", "id-1", body, 1.0),
       colony::Refusal::UNTRUSTED_KEY},
      {"not signed", R"({"kind": "threat"})", colony::Refusal::MALFORMED},
      {"signature not base64", replace(good, "zelto1 ", "zelto1 !!"), colony::Refusal::MALFORMED},
      {"body not JSON", good.substr(0, good.size() - 1), colony::Refusal::MALFORMED},
      {"empty", "", colony::Refusal::MALFORMED},
      {"too large", std::string(colony::kMaxMessageBytes + 1, 'a'), colony::Refusal::MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const colony::OpenResult r = colony::open_message(c.line, trusted);
    EXPECT_FALSE(r.message);
    EXPECT_EQ(r.refusal, c.refusal) << r.detail;
  }
}

TEST(SignedMessage, InvalidUtf8InABodyIsReplacedNotRefused) {
  const colony::NodeIdentity node = colony::NodeIdentity::generate();
  const std::string line =
      colony::seal_message(node, "run_event", "id", {{"output", std::string("caf\xc3", 4)}}, 1.0);
  const auto r = colony::open_message(line, [](const std::string&) { return true; });
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->body["output"], "caf\xef\xbf\xbd");
}

using Settings = TempHome;

TEST_F(Settings, ReadFromConfigAndEnvironment) {
  const colony::ColonyPaths paths = colony::ColonyPaths::for_home(home_.string());
  struct Case {
    const char* name;
    std::optional<std::string> config;
    bool enabled;
    std::size_t servers;
    bool error;
  } cases[] = {
      {"no file", std::nullopt, false, 0, false},
      {"no colony", "{}", false, 0, false},
      {"one server as text", R"({"colony": {"servers": "nats://a:4222"}})", true, 1, false},
      {"list of servers", R"({"colony": {"servers": ["nats://a:4222", "tls://b:4222", "c:4222"]}})",
       true, 3, false},
      {"opted out", R"({"join_community_vezivu": false, "colony": {"servers": ["a:1"]}})", false, 1,
       false},
      {"http is not nats", R"({"colony": {"servers": ["http://a"]}})", false, 0, true},
      {"server with a blank", R"({"colony": {"servers": ["nats://a b"]}})", false, 0, true},
      {"servers not a list", R"({"colony": {"servers": 5}})", false, 0, true},
      {"team with a dot", R"({"colony": {"servers": ["a:1"], "team": "a.b"}})", false, 0, true},
      {"negative limit", R"({"colony": {"servers": ["a:1"], "runs_max_mb": -1}})", false, 0, true},
      {"config not an object", "[]", false, 0, true},
  };
  ::unsetenv("ZELTO_VEZIVU");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths.config);
    if (c.config) write(".zelto/config.json", *c.config);
    if (c.error) {
      EXPECT_THROW(colony::load_settings(paths), zelto::ValueError);
      continue;
    }
    const colony::ColonySettings s = colony::load_settings(paths);
    EXPECT_EQ(s.enabled(), c.enabled);
    EXPECT_EQ(s.servers.size(), c.servers);
  }
  write(".zelto/config.json", R"({"colony": {"servers": ["a:1"], "team": "build"}})");
  ::setenv("ZELTO_VEZIVU", "Off", 1);
  const colony::ColonySettings off = colony::load_settings(paths);
  ::unsetenv("ZELTO_VEZIVU");
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.threat_stream(), "ZELTO_BUILD_THREATS");
  EXPECT_EQ(off.subject_root(), "zelto.build");
}

TEST_F(Settings, JoinKeepsOtherKeysAndNeverReplacesABrokenFile) {
  const colony::ColonyPaths paths = colony::ColonyPaths::for_home(home_.string());
  write(".zelto/config.json", R"({"mode": "strict", "join_community_vezivu": false})");
  colony::save_join(paths, {"nats://10.0.0.5:4222"}, "/x/team.creds", "");
  const nlohmann::json config = nlohmann::json::parse(std::ifstream(paths.config));
  EXPECT_EQ(config["mode"], "strict");
  EXPECT_EQ(config["join_community_vezivu"], true);
  EXPECT_EQ(config["colony"]["servers"], nlohmann::json::array({"nats://10.0.0.5:4222"}));
  EXPECT_EQ(config["colony"]["creds"], "/x/team.creds");
  EXPECT_FALSE(config["colony"].contains("tls_ca"));
  // Named from the joining shell's folder, read later from any other.
  colony::save_join(paths, {"nats://10.0.0.5:4222"}, "team.creds", "./certs/../ca.pem");
  const nlohmann::json relative = nlohmann::json::parse(std::ifstream(paths.config));
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(relative["colony"]["creds"], here + "/team.creds");
  EXPECT_EQ(relative["colony"]["tls_ca"], here + "/ca.pem");
  EXPECT_THROW(colony::save_join(paths, {"ftp://x"}, "", ""), zelto::ValueError);
  write(".zelto/config.json", "{broken");
  EXPECT_THROW(colony::save_join(paths, {"nats://a:1"}, "", ""), zelto::FileError);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(paths.config).rdbuf()), {}),
            "{broken");
}

TEST(ServerUrl, PasswordsAreNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://shield:s3cret@h:4222", "nats://shield:***@h:4222"},
      {"tls://t0ken@h:4222", "tls://***@h:4222"},
      {"ops:p@ss:w@rd@h:4222", "ops:***@h:4222"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(colony::shown_server_url(url), shown) << url;
  const auto fault = colony::server_url_fault("http://u:s3cret@h");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->find("s3cret"), std::string::npos) << *fault;
}

using Outbox = TempHome;

TEST_F(Outbox, RunRecordsStayWithinTheirBoundOldestDroppedReportsKept) {
  zc::colony::detail::Outbox outbox((home_ / "outbox").string());
  outbox.put_report({"zelto.threats.n.report", "r1", "zelto1 sig {}"});
  auto records = [](int from, int count) {
    std::vector<zc::colony::detail::OutMessage> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back({"zelto.runs.n.event", "id" + std::to_string(i), "line " + std::to_string(i)});
    }
    return out;
  };
  EXPECT_EQ(outbox.put_run_records(records(0, 6), 10), 0u);
  EXPECT_EQ(outbox.put_run_records(records(6, 6), 10), 6u);  // the whole first file goes
  EXPECT_EQ(outbox.put_run_records(records(12, 15), 10), 5u + 6u);
  const auto files = outbox.run_files();
  ASSERT_EQ(files.size(), 1u);
  const auto kept = outbox.read_run_file(files[0]);
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().id, "id17");
  EXPECT_EQ(kept.back().line, "line 26");
  const auto reports = outbox.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second.line, "zelto1 sig {}");
  EXPECT_EQ(outbox.waiting(), 11u);

  write("outbox/t-broken.msg", "only one line");
  EXPECT_EQ(outbox.reports().size(), 1u);
  EXPECT_TRUE(fs::exists(home_ / "outbox" / "rejected" / "t-broken.msg"));
}
