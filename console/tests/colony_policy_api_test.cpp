// The Builder's colony endpoints against a real console and a real nats-server (JetStream,
// loopback port, store in the test's folder): publish, list and fetch go through the same
// checks as the launcher's push and pull, refuse what the colony must not be believed on,
// never replace a local policy unasked, and answer 503 at once when there is no colony.
#include <gtest/gtest.h>

#include "authoring_test_support.hpp"
#include "console_test_client.hpp"
#include "nats_server.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/components/colony/settings.hpp"
#include "zelto/policy/policy_sharing.hpp"

namespace zelto::console::testing {
namespace {

namespace colony = components::colony;

class ColonyPolicyApi : public ConsoleServerFixture {
 protected:
  void SetUp() override {
    if (!zelto::testing::NatsServer::available()) GTEST_SKIP() << "nats-server is not installed";
    ConsoleServerFixture::SetUp();
    paths_ = colony::ColonyPaths::for_home(home_.string());
  }

  void join() {
    nats_ = std::make_unique<zelto::testing::NatsServer>(root_ / "nats");
    colony::save_join(paths_, {nats_->url()}, "", "");
  }

  Response save_policy(const std::string& name, const std::string& pattern, bool overwrite) {
    return post_json("/api/policy/save", {{"name", name},
                                          {"overwrite", overwrite},
                                          {"rules",
                                           {{{"action", "ALLOW"},
                                             {"category", "net_connect"},
                                             {"pattern", pattern},
                                             {"text", "Visit " + pattern}}}}});
  }

  std::filesystem::path policy_file(const std::string& safe_name) const {
    return home_ / ".zelto" / "policies" / (safe_name + ".yaml");
  }

  colony::ColonyPaths paths_;
  std::unique_ptr<zelto::testing::NatsServer> nats_;
};

TEST_F(ColonyPolicyApi, PublishListAndFetchWithoutReplacingUnasked) {
  join();
  ASSERT_EQ(save_policy("Web Bot", "example.com", false).status, 200);
  const std::string published_text = read_text(policy_file("Web_Bot"));

  const Response published = post_json("/api/colony/policy/publish", {{"name", "Web Bot"}});
  ASSERT_EQ(published.status, 200) << published.body;
  const std::string fingerprint = policy::policy_text_fingerprint(published_text, "Web Bot");
  EXPECT_EQ(published.json()["published"], "Web_Bot");
  EXPECT_EQ(published.json()["fingerprint"], fingerprint);

  const Response listed = request("GET", "/api/colony/policies");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto node = colony::NodeIdentity::load_or_create(paths_.node_key).node_id();
  EXPECT_EQ(listed.json()["node"], node);
  ASSERT_EQ(listed.json()["policies"].size(), 1u);
  const auto entry = listed.json()["policies"][0];
  EXPECT_EQ(entry["name"], "Web_Bot");
  EXPECT_EQ(entry["fingerprint"], fingerprint);
  EXPECT_EQ(entry["published_by"], node);
  EXPECT_GT(entry["published_at"].get<double>(), 1.0e9);
  EXPECT_FALSE(entry.contains("refused"));

  // Gone locally: fetched back byte for byte.
  ASSERT_EQ(request("DELETE", "/api/policy/Web%20Bot").status, 200);
  const Response fetched = post_json("/api/colony/policy/fetch", {{"name", "Web_Bot"}});
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(fetched.json()["name"], "Web Bot");
  EXPECT_EQ(fetched.json()["published_by"], node);
  EXPECT_EQ(fetched.json()["unchanged"], false);
  EXPECT_EQ(read_text(policy_file("Web_Bot")), published_text);
  EXPECT_EQ(post_json("/api/colony/policy/fetch", {{"name", "Web_Bot"}}).json()["unchanged"], true);

  // A different local policy of that name stays until the caller says to replace it.
  ASSERT_EQ(save_policy("Web Bot", "other.example", true).status, 200);
  const std::string local_text = read_text(policy_file("Web_Bot"));
  const Response refused = post_json("/api/colony/policy/fetch", {{"name", "Web_Bot"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.error().find(fingerprint), std::string::npos) << refused.error();
  EXPECT_EQ(read_text(policy_file("Web_Bot")), local_text);
  const Response replaced =
      post_json("/api/colony/policy/fetch", {{"name", "Web_Bot"}, {"overwrite", true}});
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(read_text(policy_file("Web_Bot")), published_text);
}

TEST_F(ColonyPolicyApi, PoliciesTheColonyMustNotBeBelievedOnAreListedAsRefusedAndNotSaved) {
  join();
  ASSERT_EQ(save_policy("source", "example.com", false).status, 200);
  const std::string text = read_text(policy_file("source"));
  const std::string good = policy::policy_text_fingerprint(text, "source");
  colony::ColonyClient client(colony::load_settings(paths_));
  const auto self = colony::NodeIdentity::load_or_create(paths_.node_key);
  const auto stranger = colony::NodeIdentity::generate();
  // Each row: how the colony's copy is wrong, as a name in the bucket.
  struct Case {
    const char* name;
    const colony::NodeIdentity* signer;
    std::string fingerprint;
  };
  // "renamed": a trusted copy of policy "source" shared under another name; fetching it would
  // have saved (or, when asked to, replaced) "source" instead of the policy asked for.
  const Case cases[] = {{"untrusted", &stranger, good},
                        {"lying", &self, "0123456789abcdef"},
                        {"renamed", &self, good}};
  for (const Case& c : cases) client.put_policy(*c.signer, {c.name, text, c.fingerprint, "", 0});

  const Response listed = request("GET", "/api/colony/policies");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto listing = listed.json();  // the loop below must not range over a temporary
  ASSERT_EQ(listing["policies"].size(), std::size(cases));
  for (const auto& entry : listing["policies"]) {
    SCOPED_TRACE(entry.dump());
    EXPECT_TRUE(entry.contains("refused"));
  }
  std::filesystem::remove(policy_file("source"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post_json("/api/colony/policy/fetch", {{"name", c.name}});
    EXPECT_EQ(r.status, 502) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / ".zelto" / "policies" / "source.yaml"));
  EXPECT_EQ(post_json("/api/colony/policy/fetch", {{"name", "nothing"}}).status, 404);
  EXPECT_EQ(post_json("/api/colony/policy/publish", {{"name", "nothing"}}).status, 404);
  EXPECT_EQ(post_json("/api/colony/policy/publish", {{"name", " "}}).status, 400);
}

TEST_F(ColonyPolicyApi, NoColonyIsA503ThatSaysWhy) {
  ASSERT_EQ(save_policy("kept", "example.com", false).status, 200);
  const auto all_three = [&](const std::string& why) {
    const Response replies[] = {
        request("GET", "/api/colony/policies"),
        post_json("/api/colony/policy/publish", {{"name", "kept"}}),
        post_json("/api/colony/policy/fetch", {{"name", "kept"}}),
    };
    for (const Response& r : replies) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
    }
  };
  {
    SCOPED_TRACE("not joined");
    all_three("has not joined a colony");
  }
  join();
  {
    SCOPED_TRACE("switched off");
    ::setenv("ZELTO_VEZIVU", "off", 1);
    all_three("has not joined a colony");
    ::unsetenv("ZELTO_VEZIVU");
  }
  nats_->stop();
  {
    SCOPED_TRACE("servers away");
    all_three("cannot be reached");
  }
  // Like every API route, none of them answers without the session token.
  EXPECT_EQ(request("GET", "/api/colony/policies", std::nullopt, nullptr).status, 403);
  EXPECT_EQ(request("POST", "/api/colony/policy/fetch", R"({"name": "kept"})", "wrong").status,
            403);
  // The console kept serving, and the local policy is untouched.
  EXPECT_EQ(request("GET", "/api/policies").json()["policies"].size(), 1u);
  // Back again: the same requests work without a restart of the console.
  nats_->start();
  EXPECT_EQ(post_json("/api/colony/policy/publish", {{"name", "kept"}}).status, 200);
}

}  // namespace
}  // namespace zelto::console::testing
