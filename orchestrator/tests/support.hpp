// Test helpers: a log capture on the "zelto.manager" logger and fake components whose
// behaviour each test chooses, to reach every degraded path of the pipeline.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"
#include "zelto/components/loader.hpp"
#include "zelto/orchestrator/logger.hpp"

namespace zelto::orchestrator::testing {

// Collects every line logged while it lives, and restores the previous sink afterwards.
class LogCapture {
 public:
  // Installs a sink that appends each line and keeps the sink it replaced. The lambda captures
  // this, so the capture must stay in place (not copied or moved) while it is the sink.
  LogCapture() {
    previous_ = manager_logger().set_sink(
        [this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  // Because each capture restores the sink it saw, nested captures must be destroyed in reverse
  // order of creation. Otherwise a destroyed capture's sink comes back while a newer capture still
  // lives.
  ~LogCapture() { manager_logger().set_sink(std::move(previous_)); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Compares whole lines only; count_containing handles substrings.
  bool contains(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // Lines that contain `part`.
  int count_containing(const std::string& part) const {
    int n = 0;
    // The comparison adds 1 per matching line, so a line holding `part` twice still counts once.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
  Logger::Sink previous_;
};

// A scanner whose verdict depends only on whether the exact input string is in a set. Every file
// and URL scan is recorded in call order before judging, so a scan that throws still appears in
// file_calls or url_calls.
struct FakeScanner : components::InputScanner {
  std::set<std::string> malicious;  // paths or URLs judged malicious
  std::set<std::string> failing;    // paths or URLs whose scan throws
  std::vector<std::string> file_calls;
  std::vector<std::string> url_calls;

  components::ScanResult judge(const std::string& input) {
    // failing is checked before malicious, so an input in both sets throws.
    if (failing.count(input)) throw FileError("cannot read " + input);
    components::ScanResult r;
    if (malicious.count(input)) {
      r.threat_level = components::ThreatLevel::MALICIOUS;
      // A malicious verdict always carries these two threat texts.
      r.threats = {"bad thing", "worse thing"};
    } else {
      r.threat_level = components::ThreatLevel::CLEAN;
    }
    return r;
  }
  components::ScanResult scan_file(const std::string& path) override {
    file_calls.push_back(path);
    return judge(path);
  }
  components::ScanResult scan_url(const std::string& url) override {
    url_calls.push_back(url);
    return judge(url);
  }
  components::ScanResult scan_command(const std::vector<std::string>&) override {
    // The command's words are ignored and the call is not recorded.
    return judge("");
  }
};

// Matches are looked up by exact path. Each check is recorded before a failing path throws, and a
// path with no entry yields no match.
struct FakeThreatDb : components::ThreatPatternDatabase {
  std::map<std::string, components::ThreatMatch> matches;  // by path
  std::set<std::string> failing;
  nlohmann::json stats = {{"total_signatures", 7}};
  std::vector<std::string> calls;

  std::optional<components::ThreatMatch> check_file(const std::string& path) override {
    calls.push_back(path);
    if (failing.count(path)) throw FileError("cannot read " + path);
    auto it = matches.find(path);
    if (it == matches.end()) return std::nullopt;
    return it->second;
  }
  nlohmann::json get_stats() override { return stats; }
};

// Quarantining, restoring and listing do nothing; only get_stats returns the editable stats.
struct FakeQuarantine : components::QuarantineManager {
  nlohmann::json stats = {{"active_quarantines", 3}};
  components::QuarantineEntry quarantine_file(const std::string&, const std::string&) override {
    return {};
  }
  std::string restore(const std::string&, const std::string&) override { return ""; }
  std::vector<components::QuarantineEntry> list() override { return {}; }
  nlohmann::json get_stats() override { return stats; }
};

struct FakeReputation : components::ReputationEngine {
  double score(const std::string&) const override { return 0.5; }
  void adjust(const std::string&, double) override {}
};

// Broadcasts are recorded in sent unless fail is set, in which case it throws before recording.
// The returned broadcast carries only the label.
struct FakeGossip : components::GossipProtocol {
  std::string node;
  bool fail = false;
  std::vector<components::ThreatBroadcastArgs> sent;

  components::ThreatBroadcast create_threat_broadcast(
      const components::ThreatBroadcastArgs& args) override {
    if (fail) throw Error("peer exchange down");
    sent.push_back(args);
    components::ThreatBroadcast b;
    b.threat_label = args.threat_label;
    return b;
  }
  std::vector<components::ThreatBroadcast> outbox() const override { return {}; }
  const std::string& node_id() const override { return node; }
};

// The fakes a test wants present; null members stay absent.
struct Fakes {
  std::shared_ptr<FakeScanner> scanner;
  std::shared_ptr<FakeThreatDb> threat_db;
  std::shared_ptr<FakeQuarantine> quarantine;
  std::shared_ptr<FakeGossip> gossip;
  bool sensor = false;

  components::ComponentSet set() const {
    components::ComponentSet c;
    // Each factory returns the same shared fake on every call, so the test can inspect what the
    // code under test did with it.
    if (scanner) c.make_vindle = [s = scanner] { return s; };
    if (threat_db) c.make_tamsik = [t = threat_db] { return t; };
    if (quarantine) c.make_quarantine = [q = quarantine] { return q; };
    if (gossip) {
      // The reputation factory is installed only together with gossip, and each call makes a fresh
      // engine with a fixed score of 0.5.
      c.make_reputation = [] { return std::make_shared<FakeReputation>(); };
      c.make_gossip = [g = gossip](const std::string& node,
                                   std::shared_ptr<components::ReputationEngine>) {
        // Stores the node id it is given so that node_id() reports it; the reputation engine
        // passed in is ignored.
        g->node = node;
        return g;
      };
    }
    // Copied as it stands, whichever fakes are present.
    c.sensor = sensor;
    return c;
  }
};

}  // namespace zelto::orchestrator::testing
