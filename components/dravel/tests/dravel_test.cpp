#include "zelto/components/dravel.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "zelto/common/errors.hpp"
#include "zelto/common/time_text.hpp"

namespace zc = zelto::components;

namespace {

zc::ThreatBroadcastArgs kill_args(const std::string& label = "Killed task: code_execution") {
  return {std::string(64, 'a'),        label, "runtime_kill", 0.8, std::vector<double>(15, 0.0),
          "['Timeout exceeded: 2.0s']"};
}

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

TEST(Gossip, BroadcastCarriesArgumentsOriginTimeAndContentId) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("zelto_1234abcd", *rep);
  const double before = zelto::common::now_seconds();
  const zc::ThreatBroadcast b = gossip->create_threat_broadcast(kill_args());
  EXPECT_EQ(b.origin_node, "zelto_1234abcd");
  EXPECT_EQ(gossip->node_id(), "zelto_1234abcd");
  EXPECT_GE(b.created_at, before);
  EXPECT_LE(b.created_at, zelto::common::now_seconds());
  EXPECT_EQ(b.threat_hash, std::string(64, 'a'));
  EXPECT_EQ(b.threat_label, "Killed task: code_execution");
  EXPECT_EQ(b.threat_type, "runtime_kill");
  EXPECT_EQ(b.severity, 0.8);
  EXPECT_EQ(b.feature_vector, std::vector<double>(15, 0.0));
  EXPECT_EQ(b.kill_reason, "['Timeout exceeded: 2.0s']");
  ASSERT_EQ(b.message_id.size(), 64u);
  EXPECT_EQ(b.message_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.message_id, zc::broadcast_message_id(b));

  // Every field is covered by the id.
  zc::ThreatBroadcast changed = b;
  changed.kill_reason += "x";
  EXPECT_NE(zc::broadcast_message_id(changed), b.message_id);
  changed = b;
  changed.origin_node = "zelto_other";
  EXPECT_NE(zc::broadcast_message_id(changed), b.message_id);

  const auto json = zc::to_json(b);
  EXPECT_EQ(json.begin().key(), "message_id");
  EXPECT_EQ(json["threat_label"], b.threat_label);
  EXPECT_EQ(json.size(), 9u);
}

TEST(Gossip, OutboxKeepsTheMostRecentBroadcastsOldestFirst) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep);
  EXPECT_TRUE(gossip->outbox().empty());
  for (std::size_t i = 0; i < zc::kOutboxCapacity + 5; ++i) {
    gossip->create_threat_broadcast(kill_args("label " + std::to_string(i)));
  }
  const auto outbox = gossip->outbox();
  ASSERT_EQ(outbox.size(), zc::kOutboxCapacity);
  EXPECT_EQ(outbox.front().threat_label, "label 5");
  EXPECT_EQ(outbox.back().threat_label, "label " + std::to_string(zc::kOutboxCapacity + 4));
}

TEST(Gossip, RefusesValuesThatCannotTravelAsJson) {
  auto rep = zc::make_reputation_engine();
  auto gossip = zc::make_gossip_protocol("n", *rep);
  auto bad_severity = kill_args();
  bad_severity.severity = 1.5;
  auto bad_feature = kill_args();
  bad_feature.feature_vector[3] = INFINITY;
  EXPECT_THROW(gossip->create_threat_broadcast(bad_severity), zelto::ValueError);
  EXPECT_THROW(gossip->create_threat_broadcast(bad_feature), zelto::ValueError);
  EXPECT_TRUE(gossip->outbox().empty());
}
