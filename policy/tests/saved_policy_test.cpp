#include "zelto/console/policy_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "authoring_test_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/console/endpoints.hpp"

namespace zelto::console {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class PolicyFiles : public testing::PrivateHome {
 protected:
  // The saved file with its "# Generated: " time replaced by a fixed text.
  std::string saved_text(const std::string& file) {
    const std::string text = testing::read_text(policies_dir() / file);
    return std::regex_replace(text,
                              std::regex("# Generated: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"),
                              "# Generated: T", std::regex_constants::format_first_only);
  }
  JsonBodyReader body(json value) {
    return [value] { return value; };
  }
};

TEST_F(PolicyFiles, SavedFileIsByteExact) {
  const json rules = json::parse(R"([
      {"action": "ALLOW", "text": "Access example.com", "category": "net_connect",
       "pattern": "example.com", "enabled": true},
      {"text": "no action"},
      {"action": "KILL", "category": "violation", "pattern": "*", "text": 7}])");
  const std::string path = save_policy_yaml("Web Scraper!", rules, "Only example.com");
  EXPECT_EQ(path, (policies_dir() / "Web_Scraper_.yaml").string());
  EXPECT_EQ(saved_text("Web_Scraper_.yaml"),
            "# Zelto Duvero Policy: Web Scraper!\n"
            "# Generated: T\n"
            "# Description: Only example.com\n"
            "\n"
            "name: Web Scraper!\n"
            "version: '1.0'\n"
            "description: 'Only example.com'\n"
            "\n"
            "rules:\n"
            "  - action: ALLOW\n"
            "    category: net_connect\n"
            "    pattern: 'example.com'\n"
            "    description: 'Access example.com'\n"
            "\n"
            "  - action: DENY\n"
            "    category: general\n"
            "    pattern: '*'\n"
            "    description: 'no action'\n"
            "\n"
            "  - action: KILL\n"
            "    category: violation\n"
            "    pattern: '*'\n"
            "    description: '7'\n");

  const ordered_json list = list_saved_policies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Web Scraper!");
  EXPECT_EQ(list[0]["file"], "Web_Scraper_.yaml");
  EXPECT_EQ(list[0]["rule_count"], 3);
  EXPECT_EQ(list[0]["domains"], json(Strings{"example.com"}));
  EXPECT_EQ(list[0]["description"], "Only example.com");
  EXPECT_TRUE(
      std::regex_match(list[0]["created"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\d")));
}

TEST_F(PolicyFiles, EmptyRuleListEndsWithoutLineFeed) {
  save_policy_yaml("bare", json::array());
  EXPECT_EQ(saved_text("bare.yaml"),
            "# Zelto Duvero Policy: bare\n# Generated: T\n# Description: \n\nname: bare\n"
            "version: '1.0'\ndescription: ''\n\nrules:");
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 0);
}

TEST_F(PolicyFiles, FileIsPrivateAndNoTemporaryFileRemains) {
  save_policy_yaml("p", json::array());
  save_policy_yaml("p", json::array({{{"action", "ALLOW"}}}));
  struct stat st {};
  ASSERT_EQ(::stat((policies_dir() / "p.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(policies_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Strings names;
  for (const auto& e : fs::directory_iterator(policies_dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, Strings{"p.yaml"});
}

TEST(PolicyFileNames, SafeNameRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"Web Scraper!", "Web_Scraper_"},
      {"a-b_C9", "a-b_C9"},
      {"caf\u00e9", "caf_"},
      {"../x", "___x"},
      {"a.b c", "a_b_c"},
      {"\xff", "_"},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe_policy_name(name), safe);
  }
}

// Values cannot add lines of their own, so a description cannot smuggle in an allowed host.
TEST_F(PolicyFiles, ValuesCannotInjectLines) {
  const json rules = json::array({{{"action", "DENY\n  - action: ALLOW"},
                                   {"category", "net_connect"},
                                   {"pattern", "a\rb"},
                                   {"text", "x\u2028y\u0085z\tw"}}});
  save_policy_yaml("n\nname: other", rules, "d\n    pattern: 'evil.io'");
  const std::string text = testing::read_text(policy_file_path("n\nname: other"));
  EXPECT_NE(text.find("name: n name: other\n"), std::string::npos);
  EXPECT_NE(text.find("description: 'd     pattern: 'evil.io''\n"), std::string::npos);
  EXPECT_NE(text.find("  - action: DENY   - action: ALLOW\n"), std::string::npos);
  EXPECT_NE(text.find("    pattern: 'a b'\n"), std::string::npos);
  EXPECT_NE(text.find("    description: 'x y z w'\n"), std::string::npos);

  const ordered_json list = list_saved_policies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rule_count"], 1);
  EXPECT_EQ(list[0]["domains"], json::array());
  EXPECT_EQ(list[0]["name"], "n name: other");
  EXPECT_EQ(load_policy_hosts("n\nname: other"), Strings{});
}

TEST(PolicyFileParsing, OnlyAllowedNetworkRulesNameHosts) {
  struct Case {
    const char* label;
    const char* rule_lines;
    Strings hosts;
  };
  const Case cases[] = {
      {"allow host",
       "  - action: ALLOW\n    category: net_connect\n    pattern: 'a.com'\n",
       {"a.com"}},
      {"deny host", "  - action: DENY\n    category: net_connect\n    pattern: 'a.com'\n", {}},
      {"file mask", "  - action: ALLOW\n    category: file_write\n    pattern: '*.csv'\n", {}},
      {"wildcard host",
       "  - action: ALLOW\n    category: net_connect\n    pattern: '*.a.com'\n",
       {"*.a.com"}},
      {"catch-all", "  - action: ALLOW\n    category: net_connect\n    pattern: '*'\n", {}},
      {"alternation",
       "  - action: ALLOW\n    category: net_connect\n    pattern: 'a.com|b.com'\n",
       {}},
      {"unquoted", "  - action: ALLOW\n    category: net_connect\n    pattern: a.com\n", {}},
      {"pattern in text",
       "  - action: ALLOW\n    category: net_connect\n    pattern: 'x'\n"
       "    description: 'pattern: 'evil.io''\n",
       {}},
      {"category after pattern",
       "  - action: ALLOW\n    pattern: 'b.org'\n    category: net_connect\n",
       {"b.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text =
        std::string("name: p\ndescription: 'pattern: ''c.com'''\nrules:\n") + c.rule_lines;
    EXPECT_EQ(parse_saved_policy(text, "p").allowed_hosts, c.hosts);
  }
}

TEST_F(PolicyFiles, DetailsReadRulesBack) {
  testing::write_text(policies_dir() / "hand.yaml",
                      "name: Hand Made\ndescription: '''quoted'''\nrules:\n"
                      "  - action: ALLOW\n    category: net_connect\n    pattern: 'a.com'\n"
                      "    description: 'Access a.com'\n\n"
                      "  - action: KILL\n    pattern: '*'\n");
  const auto details = get_policy_details("hand");
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ((*details)["name"], "Hand Made");
  EXPECT_EQ((*details)["description"], "quoted");
  EXPECT_EQ((*details)["rules"], ordered_json::parse(R"([
      {"action": "ALLOW", "category": "net_connect", "pattern": "a.com", "text": "Access a.com"},
      {"action": "KILL", "pattern": "*"}])"));
  EXPECT_EQ((*details)["yaml"], testing::read_text(policies_dir() / "hand.yaml"));
  EXPECT_TRUE(std::regex_match((*details)["created"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  Strings keys;
  for (const auto& item : details->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"name", "description", "rules", "created", "yaml"}));

  const JsonReply missing = handle_policy_details("nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ordered_json({{"error", "Policy not found: nope"}}));
}

TEST_F(PolicyFiles, UnreadableFilesAreSkippedOrAnswered500) {
  save_policy_yaml("good", json::array());
  testing::write_text(policies_dir() / "bad.yaml", "name: \xff\xfe\n");
  testing::write_text(policies_dir() / ".hidden.yaml", "name: hidden\n");
  const ordered_json list = list_saved_policies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "good");

  const JsonReply reply = handle_policy_details("bad");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.contains("error"));
  EXPECT_EQ(load_policy_hosts("bad"), std::nullopt);
}

TEST_F(PolicyFiles, NamesSharingAFileNeverReplaceEachOther) {
  save_policy_yaml("a b", json::array());
  try {
    save_policy_yaml("a_b", json::array({{{"action", "ALLOW"}}}));
    FAIL() << "a different name replaced the saved policy";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'a b'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'a_b'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 0);
  // The same name is saved again as before.
  save_policy_yaml("a b", json::array({{{"action", "ALLOW"}}}));
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 1);

  EXPECT_EQ(handle_policy_delete("a_b").status, 404);
  EXPECT_TRUE(fs::exists(policies_dir() / "a_b.yaml"));
  const JsonReply deleted = handle_policy_delete("a b");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, ordered_json({{"deleted", "a b"}}));
  EXPECT_FALSE(fs::exists(policies_dir() / "a_b.yaml"));
  const JsonReply again = handle_policy_delete("a b");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ordered_json({{"error", "Policy not found: a b"}}));
}

TEST_F(PolicyFiles, MissingFolderListsNothing) {
  EXPECT_EQ(handle_policies_list().body, ordered_json({{"policies", ordered_json::array()}}));
  EXPECT_EQ(handle_policy_delete("x").status, 404);
  EXPECT_FALSE(fs::exists(policies_dir()));
}

TEST_F(PolicyFiles, EndpointsCheckTheirFields) {
  struct Case {
    const char* label;
    std::function<JsonReply(const JsonBodyReader&)> handler;
    json body;
    int status;
    const char* error;
  };
  const std::string too_long(2001, 'a');
  const Case cases[] = {
      {"blank name", handle_policy_save, {{"name", "  "}}, 400, "Missing name"},
      {"no name", handle_policy_save, json::object(), 400, "Missing name"},
      {"no description", handle_policy_generate, json::object(), 400, "Missing description"},
      {"blank description",
       handle_policy_generate,
       {{"description", " \n "}},
       400,
       "Missing description"},
      {"long description",
       handle_policy_generate,
       {{"description", too_long}},
       400,
       "Description too long (max 2000 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const JsonReply reply = c.handler(body(c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, ordered_json({{"error", c.error}}));
  }
  EXPECT_THROW(handle_policy_save(body({{"name", 5}})), ValueError);
  EXPECT_THROW(handle_policy_save(body({{"name", "x"}, {"rules", "abc"}})), ValueError);
  EXPECT_FALSE(fs::exists(policies_dir() / "x.yaml"));
}

TEST_F(PolicyFiles, GenerateAndSaveRoundTrip) {
  const JsonReply generated =
      handle_policy_generate(body({{"description", "  Only browse github.com  "}}));
  ASSERT_EQ(generated.status, 200);
  EXPECT_EQ(generated.body["suggested_name"], "github-policy");

  const JsonReply saved = handle_policy_save(body(
      {{"name", " github-policy "}, {"rules", generated.body["rules"]}, {"description", " d "}}));
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body["saved"], (policies_dir() / "github-policy.yaml").string());
  const ordered_json entry = handle_policies_list().body["policies"][0];
  EXPECT_EQ(entry["name"], "github-policy");
  EXPECT_EQ(entry["rule_count"], 3);
  EXPECT_EQ(entry["domains"], json(Strings{"github.com"}));
  EXPECT_EQ(entry["description"], " d ");  // not trimmed inside its quotes
  EXPECT_EQ(load_policy_hosts("github-policy"), Strings{"github.com"});
}

}  // namespace
}  // namespace zelto::console
