/*
 * Checks the saved-policy store. save_policy_yaml renders rules to a YAML file named from a
 * sanitised policy name, and the listing, details, load and delete calls read that folder back.
 * The PolicyFiles fixture lets whole files be compared byte for byte by masking the generation
 * time. Other tests call render_policy_yaml and parse_saved_policy on strings to show that written
 * values read back unchanged. They also show that hand-edited files load and broken ones report
 * file and line, and that unreadable files are reported rather than listed.
 */
#include "zelto/policy/saved_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "policy_test_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"

namespace zelto::policy {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixture for tests that touch the policies folder on disk.
class PolicyFiles : public testing::PrivateHome {
 protected:
  // The saved file with its "# Generated: " time replaced by a fixed text.
  std::string saved_text(const std::string& file) {
    const std::string text = testing::read_text(policies_dir() / file);
    // format_first_only replaces only the first matching stamp, so a matching text later in the
    // file, such as in a description, stays as written.
    return std::regex_replace(text,
                              std::regex("# Generated: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"),
                              "# Generated: T", std::regex_constants::format_first_only);
  }
};

TEST_F(PolicyFiles, SavedFileIsByteExact) {
  const json rules = json::parse(R"([
      {"action": "ALLOW", "text": "Access example.com", "category": "net_connect",
       "pattern": "example.com", "enabled": true},
      {"text": "no action"},
      {"action": "KILL", "category": "violation", "pattern": "*", "text": 7}])");
  // The space and the "!" each become "_" in the file name, while the name inside the file keeps
  // them.
  const std::string path = save_policy_yaml("Web Scraper!", rules, "Only example.com");
  EXPECT_EQ(path, (policies_dir() / "Web_Scraper_.yaml").string());
  // A rule without an action is written as DENY with category general and pattern "*". The number
  // 7 is written as the text '7', and "enabled" is not written. The name is plain, the description
  // and patterns are single-quoted, and a blank line separates rules.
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

  // The listing counts 3 rules and takes domains only from the allowed network rule. created is a
  // bare date.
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
  // With no rules the file ends at "rules:" without a line feed. A missing description becomes
  // empty on both header lines.
  EXPECT_EQ(saved_text("bare.yaml"),
            "# Zelto Duvero Policy: bare\n# Generated: T\n# Description: \n\nname: bare\n"
            "version: '1.0'\ndescription: ''\n\nrules:");
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 0);
}

TEST_F(PolicyFiles, FileIsPrivateAndNoTemporaryFileRemains) {
  // Saving the same name twice replaces the file. After that only p.yaml remains, with owner-only
  // modes on both the file and the folder.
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
  // Each character other than letters, digits, "-" and "_" becomes one underscore. "é" is two
  // bytes yet gives a single "_", and "../x" gives "___x", so no folder step survives.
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
  // Line feed, carriage return, U+2028, U+0085 and tab in any value are written as single spaces.
  const json rules = json::array({{{"action", "DENY\n  - action: ALLOW"},
                                   {"category", "net_connect"},
                                   {"pattern", "a\rb"},
                                   {"text", "x\u2028y\u0085z\tw"}}});
  save_policy_yaml("n\nname: other", rules, "d\n    pattern: 'evil.io'");
  const std::string text = testing::read_text(policy_file_path("n\nname: other"));
  EXPECT_NE(text.find("name: 'n name: other'\n"), std::string::npos);
  // A single quote inside a value is doubled, so the description's quotes stay inside one quoted
  // value.
  EXPECT_NE(text.find("description: 'd     pattern: ''evil.io'''\n"), std::string::npos);
  EXPECT_NE(text.find("  - action: 'DENY   - action: ALLOW'\n"), std::string::npos);
  EXPECT_NE(text.find("    pattern: 'a b'\n"), std::string::npos);
  EXPECT_NE(text.find("    description: 'x y z w'\n"), std::string::npos);

  const ordered_json list = list_saved_policies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rule_count"], 1);
  EXPECT_EQ(list[0]["domains"], json::array());
  EXPECT_EQ(list[0]["name"], "n name: other");
  // The action is the whole text "DENY   - action: ALLOW", not ALLOW, so the policy allows no
  // host.
  EXPECT_EQ(load_saved_policy("n\nname: other").allowed_hosts(), Strings{});
}

TEST(PolicyFileParsing, OnlyAllowedNetworkRulesNameHosts) {
  struct Case {
    const char* label;
    const char* rule_lines;
    Strings hosts;
  };
  // Only ALLOW rules in net_connect whose pattern is neither "*" nor holds "|" name a host. A "*."
  // wildcard is kept as written.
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
      // A hand-edited file need not quote its values.
      {"unquoted", "  - action: ALLOW\n    category: net_connect\n    pattern: a.com\n", {"a.com"}},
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
    // The top-level description contains "pattern: 'c.com'" as text, and no case reads it as a
    // rule's pattern.
    const std::string text =
        std::string("name: p\ndescription: 'pattern: ''c.com'''\nrules:\n") + c.rule_lines;
    EXPECT_EQ(parse_saved_policy(text, "p").allowed_hosts(), c.hosts);
  }
}

TEST_F(PolicyFiles, DetailsReadRulesBack) {
  // The second rule has no category and no description, so its details carry only the keys
  // present.
  testing::write_text(policies_dir() / "hand.yaml",
                      "name: Hand Made\ndescription: '''quoted'''\nrules:\n"
                      "  - action: ALLOW\n    category: net_connect\n    pattern: 'a.com'\n"
                      "    description: 'Access a.com'\n\n"
                      "  - action: KILL\n    pattern: '*'\n");
  const auto details = get_policy_details("hand");
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ((*details)["name"], "Hand Made");
  EXPECT_EQ((*details)["description"], "'quoted'");  // YAML's own quote escape
  // The file key "description" comes back as "text", and absent keys stay absent.
  EXPECT_EQ((*details)["rules"], ordered_json::parse(R"([
      {"action": "ALLOW", "category": "net_connect", "pattern": "a.com", "text": "Access a.com"},
      {"action": "KILL", "pattern": "*"}])"));
  // yaml holds the file's raw text. created carries a time of day, unlike the listing's bare date.
  EXPECT_EQ((*details)["yaml"], testing::read_text(policies_dir() / "hand.yaml"));
  EXPECT_TRUE(std::regex_match((*details)["created"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  Strings keys;
  for (const auto& item : details->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"name", "description", "rules", "created", "yaml"}));
  // An unknown name gives nullopt rather than an exception.
  EXPECT_EQ(get_policy_details("nope"), std::nullopt);
}

TEST_F(PolicyFiles, UnreadableFilesAreSkippedOrRaised) {
  save_policy_yaml("good", json::array());
  testing::write_text(policies_dir() / "bad.yaml", "name: \xff\xfe\n");
  testing::write_text(policies_dir() / "broken.yaml", "name: x\nrules: [\n");
  testing::write_text(policies_dir() / ".hidden.yaml", "name: hidden\n");
  // A FIFO among the policies: opening it used to wait for a writer, for ever.
  ASSERT_EQ(::mkfifo((policies_dir() / "fifo.yaml").c_str(), 0600), 0);
  // Only the good file is listed. The undecodable name, the unclosed list, the dot-prefixed file
  // and the FIFO are all left out.
  const ordered_json list = list_saved_policies();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "good");
  // What is left out is named with its reason, so a broken file does not just vanish.
  const ordered_json unlisted = unlisted_saved_policies();
  // Three entries come back in file-name order. The hidden file appears in neither list.
  ASSERT_EQ(unlisted.size(), 3u);
  EXPECT_EQ(unlisted[0]["file"], "bad.yaml");
  EXPECT_EQ(unlisted[1]["file"], "broken.yaml");
  EXPECT_EQ(unlisted[2]["file"], "fifo.yaml");
  EXPECT_NE(unlisted[1]["error"].get<std::string>().find("broken.yaml:3"), std::string::npos);
  // Files that cannot be read raise FileError, a parse failure raises ValueError, and an unknown
  // name raises LookupError.
  EXPECT_THROW(get_policy_details("fifo"), FileError);
  EXPECT_THROW(load_saved_policy("fifo"), FileError);
  EXPECT_THROW(get_policy_details("bad"), FileError);
  EXPECT_THROW(load_saved_policy("bad"), FileError);
  EXPECT_THROW(load_saved_policy("broken"), ValueError);
  EXPECT_THROW(load_saved_policy("missing"), LookupError);
}

TEST_F(PolicyFiles, NamesSharingAFileNeverReplaceEachOther) {
  save_policy_yaml("a b", json::array());
  try {
    // "a b" and "a_b" both map to a_b.yaml. Saving a different name there raises ValueError
    // quoting both names, and the first file keeps its 0 rules.
    save_policy_yaml("a_b", json::array({{{"action", "ALLOW"}}}));
    FAIL() << "a different name replaced the saved policy";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'a b'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'a_b'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 0);
  // The same name is replaced only when asked; otherwise the saved policy stays as it was.
  EXPECT_EQ(save_new_policy_yaml("a b", json::array({{{"action", "ALLOW"}}})), std::nullopt);
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 0);
  save_policy_yaml("a b", json::array({{{"action", "ALLOW"}}}));
  EXPECT_EQ(list_saved_policies()[0]["rule_count"], 1);
  EXPECT_EQ(save_new_policy_yaml("new", json::array()), (policies_dir() / "new.yaml").string());
  // Deleting by a name that maps to the same file but is not the saved name returns false and
  // keeps the file.
  EXPECT_FALSE(delete_saved_policy("a_b"));
  EXPECT_TRUE(fs::exists(policies_dir() / "a_b.yaml"));
  EXPECT_TRUE(delete_saved_policy("a b"));
  EXPECT_FALSE(fs::exists(policies_dir() / "a_b.yaml"));
  // Once deleted, a second delete returns false.
  EXPECT_FALSE(delete_saved_policy("a b"));
}

// A name the file system cannot hold is a bad name, said as such, and nothing is written.
TEST_F(PolicyFiles, OverlongNameIsRefused) {
  // A name of exactly MAX_POLICY_NAME_CHARS characters is saved and can be read back.
  const std::string longest(MAX_POLICY_NAME_CHARS, 'n');
  EXPECT_NO_THROW(save_policy_yaml(longest, json::array()));
  EXPECT_TRUE(get_policy_details(longest));
  std::string accented(100, 'n');
  // 100 letters plus 101 two-byte "é" make 201 characters in 302 bytes.
  for (int i = 0; i < 101; ++i) accented += "\xc3\xa9";  // 201 characters
  for (const std::string& name : {std::string(300, 'n'), std::string(201, 'n'), accented}) {
    SCOPED_TRACE(name.size());
    try {
      save_policy_yaml(name, json::array());
      FAIL() << "saved";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Policy name too long"), std::string::npos);
    }
    // A refused name writes nothing, so no details exist for it, and the listing afterwards still
    // holds only the longest name.
    EXPECT_FALSE(get_policy_details(name));
  }
  EXPECT_EQ(list_saved_policies().size(), 1u);
}

// Whatever the writer is given, the file it writes reads back to the same name, description
// and rules (values with quotes, YAML indicators or words YAML would read as something else).
TEST(SavedPolicyText, EveryWrittenFileReadsBackTheSame) {
  // The values cover quotes, YAML indicator characters, words and numbers YAML gives other types,
  // a trailing colon, an inline "#", and surrounding spaces.
  const std::vector<std::string> values = {
      "plain",
      "Don't go",
      "it's 'quoted'",
      "a: b",
      "# not a comment",
      "!tag",
      "&anchor",
      "*alias",
      "- item",
      "[list]",
      "{map}",
      "null",
      "~",
      "yes",
      "12",
      "trailing:",
      "x #y",
      "caf\u00e9",
      "\"double\"",
      "%percent",
      "@at",
      "`tick",
      "|pipe",
      ">fold",
      "?question",
      "a\\b",
      "-",
      ":",
      " padded ",
  };
  for (const auto& v : values) {
    SCOPED_TRACE("value [" + v + "]");
    const json rules = json::array({{{"action", v}, {"category", v}, {"pattern", v}, {"text", v}}});
    // render_policy_yaml takes the name, rules, description and time text and returns the file
    // text without touching disk.
    const std::string text = render_policy_yaml(v, rules, v, "now");
    SavedPolicy back;
    ASSERT_NO_THROW(back = parse_saved_policy(text, "default")) << text;
    // Names, actions and categories are read trimmed; quoted values exactly.
    EXPECT_EQ(back.name, common::trim(v));
    EXPECT_EQ(back.description, v);
    ASSERT_EQ(back.rules.size(), 1u);
    EXPECT_EQ(back.rules[0].action, common::trim(v));
    EXPECT_EQ(back.rules[0].category, common::trim(v));
    EXPECT_EQ(back.rules[0].pattern, v);
    EXPECT_EQ(back.rules[0].text, v);
  }
}

TEST(SavedPolicyText, HandEditedFilesLoadAndBrokenOnesNameFileAndLine) {
  // The hand-made file uses double quotes with backslash escapes, trailing comments, and list
  // dashes both at column 0 and followed by extra spaces.
  const SavedPolicy hand = parse_saved_policy(
      "# edited by hand\n"
      "name: \"Hand Made\"   # a comment\n"
      "description: \"double \\\"quoted\\\"\"\n"
      "rules:\n"
      "- action: ALLOW\n"
      "  category: net_connect\n"
      "  pattern: github.com\n"
      "-   action: DENY\n"
      "    category: file_write\n"
      "    pattern: \"*\"\n",
      "d", "hand.yaml");
  EXPECT_EQ(hand.name, "Hand Made");
  EXPECT_EQ(hand.description, "double \"quoted\"");
  ASSERT_EQ(hand.rules.size(), 2u);
  EXPECT_EQ(hand.rules[0].pattern, "github.com");
  // line is the 1-based line of the rule's dash. The second rule starts on the eighth line of the
  // text.
  EXPECT_EQ(hand.rules[1].line, 8);
  EXPECT_EQ(hand.rules[1].pattern, "*");

  struct Case {
    const char* text;
    const char* message;  // the start of the error
  };
  // Every message starts with the file name given as the third argument, then the line number
  // where the problem was found.
  const Case broken[] = {
      {"name: x\nrules: [\n", "p.yaml:"},
      {"name: x\nrules:\n  - action: [ALLOW]\n", "p.yaml:3: action must be a single value"},
      {"name: x\nrules: 5\n", "p.yaml:2: rules must be a list"},
      {"name: x\nrules:\n  - just text\n", "p.yaml:3: a rule must be a mapping"},
      {"- a\n- b\n", "p.yaml:1: a policy file must be a mapping"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.text);
    try {
      parse_saved_policy(c.text, "p", "p.yaml");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// Files written before values were quoted the YAML way hold a single quote as it is.
TEST(SavedPolicyText, FilesFromTheEarlierWriterStillLoad) {
  // A single-quoted value holding an undoubled apostrophe, as in 'Don't go to x', still loads with
  // the apostrophe kept.
  const SavedPolicy old = parse_saved_policy(
      "# Zelto Duvero Policy: p\n# Generated: T\n# Description: Don't go to x\n\nname: p\n"
      "version: '1.0'\ndescription: 'Don't go to x'\n\nrules:\n"
      "  - action: DENY\n    category: net_connect\n    pattern: 'x.com'\n"
      "    description: 'Block x.com, it's bad'\n",
      "p");
  EXPECT_EQ(old.description, "Don't go to x");
  ASSERT_EQ(old.rules.size(), 1u);
  EXPECT_EQ(old.rules[0].text, "Block x.com, it's bad");
}

}  // namespace
}  // namespace zelto::policy
