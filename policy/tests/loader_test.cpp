/*
 * Tests the policy loader, which turns JSON files or documents into Policy values and writes them
 * back. The LoaderFiles fixture gives each test its own scratch directory, so tests can create,
 * read back and list files there. The tests cover several behaviours: the exact written text and
 * its file permissions, defaults for absent keys, integers that stay integers in real-valued
 * fields, and the error class raised for each kind of bad document. Other tests cover NUL bytes
 * and deep nesting in the strict parser, and file-system failures on read and write.
 */
#include "zelto/policy/loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "zelto/common/errors.hpp"

namespace zelto::policy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture that owns one temporary directory per test and removes it afterwards.
class LoaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so parallel runs and different
    // tests never share files.
    dir_ = fs::temp_directory_path() /
           ("zelto_loader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Reads in binary so comparisons with expected text see exactly the bytes on disk.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists the bare file names in the scratch directory; tests use it to prove that no temporary
  // file is left after a write. Directory order is unspecified, so it is only compared when one
  // entry is expected.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  fs::path dir_;
};

constexpr const char* kExactFile = R"({
  "name": "p",
  "description": "d",
  "version": "1.0.0",
  "resource_limits": {
    "max_cpu_percent": 80.0,
    "max_memory_mb": 256,
    "max_disk_write_mb": 100,
    "max_net_egress_mb": 50,
    "max_open_files": 256,
    "max_child_processes": 4,
    "max_execution_seconds": 300
  },
  "rules": [
    {
      "category": "net_dns",
      "pattern": ".*",
      "verdict": "ALLOW",
      "description": "x",
      "max_count": 30,
      "rate_window_seconds": 60.0
    }
  ],
  "anomaly_detector": {
    "max_egress_ingress_ratio": 10.0,
    "idle_burst_threshold_seconds": 30.0,
    "burst_syscall_count": 50,
    "max_dns_queries_per_minute": 30,
    "max_write_entropy": 7.5,
    "max_process_tree_depth": 3
  },
  "default_verdict": "DENY"
})";

// Checks the exact text to_json writes, with two-space indentation and 80.0 kept as a real, and
// that reading it back gives an equal policy.
TEST_F(LoaderFiles, WritesTheExactFileAndReadsItBack) {
  Policy p{"p", "d"};
  p.rules.emplace_back(SyscallCategory::NET_DNS, ".*", Verdict::ALLOW, "x", 30, 60.0);
  const std::string path = (dir_ / "p.json").string();
  PolicyLoader::to_json(p, path);
  EXPECT_EQ(read(path), kExactFile);
  EXPECT_EQ(PolicyLoader::from_json(path), p);
  EXPECT_EQ(entries(), std::vector<std::string>{"p.json"});  // no temporary left behind

  // A newly created file gets owner read and write only.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Replacing a longer file leaves nothing of the old content and keeps its permissions.
  const std::string longer = write("long.json", std::string(5000, ' ') + "{}");
  fs::permissions(longer, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  PolicyLoader::to_json(p, longer);
  EXPECT_EQ(read(longer), kExactFile);
  EXPECT_EQ(fs::status(longer).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Only "name" is required; every other field takes its default.
TEST(Loader, DefaultsAndOptionalKeys) {
  const Policy minimal = PolicyLoader::from_dict({{"name", "m"}});
  EXPECT_EQ(minimal, (Policy{"m", ""}));

  // The unknown top-level key "comment" is accepted and dropped.
  const Policy p = PolicyLoader::from_dict(json::parse(R"({"name": "n", "comment": "ignored",
    "rules": [
      {"category": "net_dns", "pattern": "a", "verdict": "ALLOW", "description": "x"},
      {"category": "net_dns", "pattern": "a", "verdict": "KILL", "description": "y",
       "max_count": null, "rate_window_seconds": 5},
      {"category": "file_read", "pattern": "b", "verdict": "DENY", "description": "z",
       "max_count": 3, "rate_window_seconds": 2.5}],
    "default_verdict": "QUARANTINE"})"));
  ASSERT_EQ(p.rules.size(), 3u);
  EXPECT_FALSE(p.rules[0].max_count);
  // An absent rate_window_seconds becomes 10.0 and an absent max_count stays empty.
  EXPECT_EQ(p.rules[0].rate_window_seconds, 10.0);
  // An explicit null max_count is treated the same as an absent one.
  EXPECT_FALSE(p.rules[1].max_count);
  // A window given as the integer 5 keeps its integer form instead of becoming 5.0.
  EXPECT_TRUE(p.rules[1].rate_window_seconds.is_integer());
  EXPECT_EQ(p.rules[2].max_count, 3);
  EXPECT_EQ(p.default_verdict, Verdict::QUARANTINE);
}

// A real-valued setting written as an integer keeps that form through loading, fingerprinting and
// writing.
TEST_F(LoaderFiles, IntegersInRealFieldsStayIntegers) {
  const std::string path = write("i.json", R"({"name": "p", "description": "d",
      "resource_limits": {"max_cpu_percent": 80}})");
  const Policy p = PolicyLoader::from_json(path);
  // This value is the fingerprint the default policy has with max_cpu_percent 80.0 (see
  // model_test), so a different value shows the integer 80 was kept.
  EXPECT_NE(p.get_policy_hash(), "05c847211476d35c");  // 80, not 80.0
  PolicyLoader::to_json(p, path);
  EXPECT_NE(read(path).find("\"max_cpu_percent\": 80,\n"), std::string::npos);
  // Write then read gives the same fingerprint, so the integer form survives a round trip.
  EXPECT_EQ(PolicyLoader::from_json(path).get_policy_hash(), p.get_policy_hash());
}

// Every bad document raises its kind of error, and no policy comes back.
TEST_F(LoaderFiles, BadDocumentsRaiseTheRightKind) {
  // Each kind names the error class the loader must throw: TypeError, ValueError, JsonParseError,
  // KeyError and LookupError.
  enum Kind { kType, kValue, kParse, kKey, kLookup };
  struct Case {
    const char* text;
    Kind kind;
  };
  const std::string rule_tail = R"("pattern": ".*", "verdict": "ALLOW", "description": "x")";
  // Wrong JSON types, and unknown keys inside resource_limits or anomaly_detector, give TypeError.
  // Missing required keys give KeyError, and wrong enum spellings give LookupError. Out-of-range
  // or duplicated values give ValueError. For example, 9223372036854775808 is one past the largest
  // signed 64-bit integer, 1e30 is a float where an integer is needed, and 1e999 overflows to
  // infinity.
  const std::vector<Case> cases{
      {"[]", kType},
      {R"("policy")", kType},
      {"5", kType},
      {"{}", kKey},
      {R"({"description": "no name"})", kKey},
      {R"({"name": "p", "rules": [{"pattern": ".*", "verdict": "ALLOW", "description": "x"}]})",
       kKey},
      {R"({"name": "p", "rules": [{"category": "net_dns", "verdict": "ALLOW", "description": "x"}]})",
       kKey},
      {R"({"name": "p", "rules": [{"category": "net_dns", "pattern": ".*", "description": "x"}]})",
       kKey},
      {R"({"name": "p", "rules": [{"category": "net_dns", "pattern": ".*", "verdict": "ALLOW"}]})",
       kKey},
      {R"({"name": "p", "rules": [{"category": "net_dns", "pattern": ".*", "verdict": "allow", "description": "x"}]})",
       kLookup},
      {R"({"name": "p", "rules": [{"category": "NET_DNS", "pattern": ".*", "verdict": "ALLOW", "description": "x"}]})",
       kLookup},
      {R"({"name": "p", "default_verdict": "deny"})", kLookup},
      {R"({"name": "p", "resource_limits": null})", kType},
      {R"({"name": "p", "resource_limits": []})", kType},
      {R"({"name": "p", "resource_limits": {"max_gpus": 1}})", kType},
      {R"({"name": "p", "anomaly_detector": {"max_cpu_percent": 1}})", kType},
      {R"({"name": "p", "rules": {}})", kType},
      {R"({"name": "p", "rules": [5]})", kType},
      {R"({"name": 5})", kType},
      {R"({"name": "p", "description": null})", kType},
      {R"({"name": "p", "version": 1.0})", kType},
      {R"({"name": "p", "rules": [{"category": "net_dns", "pattern": 5, "verdict": "ALLOW", "description": "x"}]})",
       kType},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": 256.7}})", kType},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": "256"}})", kType},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": true}})", kType},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": 1e30}})", kType},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": 9223372036854775808}})", kValue},
      {R"({"name": "p", "anomaly_detector": {"max_write_entropy": "7"}})", kType},
      {R"({"name": "p", "anomaly_detector": {"max_write_entropy": 1e999}})", kValue},
      {R"({"name": "p", "rules": [{"category": "net_dns", "max_count": 2.5, )", kType},
      {R"({"name": "p", "rules": [{"category": "net_dns", "max_count": "3", )", kType},
      {R"({"name": "p", "rules": [{"category": "net_dns", "rate_window_seconds": "9", )", kType},
      {R"({"name": "p", "rules": [{"category": "net_dns", "max_count": -5, )", kValue},
      {R"({"name": "p", "rules": [{"category": "net_dns", "rate_window_seconds": 0, )", kValue},
      {R"({"name": "p", "rules": [{"category": "net_dns", "rate_window_seconds": -1.5, )", kValue},
      {R"({"name": "a", "name": "b"})", kValue},
      {R"({"name": "p", "resource_limits": {"max_memory_mb": 1, "max_memory_mb": 2}})", kValue},
      {R"({"name": "p", "rules": [{"category": "net_dns", "category": "net_dns", )", kValue},
      {R"({"name": )", kParse},
      {"{\"name\": \"p\"} trailing", kParse},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string text = cases[i].text;
    // The tail supplies the pattern, verdict and description and closes the rule, the array and
    // the object, so the row's own key is the only fault.
    if (text.ends_with(", ")) text += rule_tail + "}]}";  // rows that only set rule keys
    SCOPED_TRACE(text);
    // Each case gets its own file, named by its index.
    const std::string path = write("bad" + std::to_string(i) + ".json", text);
    const auto load = [&] { PolicyLoader::from_json(path); };
    switch (cases[i].kind) {
      case kType:
        EXPECT_THROW(load(), TypeError);
        break;
      case kValue:
        EXPECT_THROW(load(), ValueError);
        break;
      case kParse:
        EXPECT_THROW(load(), JsonParseError);
        break;
      case kKey:
        EXPECT_THROW(load(), KeyError);
        break;
      case kLookup:
        EXPECT_THROW(load(), LookupError);
        break;
    }
  }
}

// The fault: the JSON parser took a NUL byte for the end of the text, so a policy file or an
// event line was read only up to one and whatever followed was dropped unread.
TEST(Loader, TextAfterANulByteIsRefusedNotDropped) {
  using namespace std::string_view_literals;
  // Both the text after the NUL and a lone trailing NUL must be refused.
  EXPECT_THROW(parse_json_strict("{\"name\": \"p\"}\0{\"name\": 1"sv), JsonParseError);
  EXPECT_THROW(parse_json_strict("{\"name\": \"p\"}\0"sv), JsonParseError);
  // An escaped NUL inside a string is ordinary data and is kept as a byte.
  EXPECT_EQ(parse_json_strict(R"({"name": "a\u0000b"})")["name"], std::string("a\0b", 3));
}

// Checks that NaN and infinity are refused even when they arrive through an already-built json
// value, which bypasses the text parser.
TEST(Loader, NotFiniteValuesAndDeepNesting) {
  json doc = {
      {"name", "p"},
      {"anomaly_detector", {{"max_write_entropy", std::numeric_limits<double>::quiet_NaN()}}}};
  EXPECT_THROW(PolicyLoader::from_dict(doc), ValueError);
  doc = {{"name", "p"},
         {"rules",
          {{{"category", "net_dns"},
            {"pattern", "a"},
            {"verdict", "ALLOW"},
            {"description", "x"},
            {"rate_window_seconds", -std::numeric_limits<double>::infinity()}}}}};
  EXPECT_THROW(PolicyLoader::from_dict(doc), ValueError);
  // 200 nested arrays exceed the parser's depth limit, which is reported as ValueError, not as a
  // parse error.
  EXPECT_THROW(parse_json_strict(std::string(200, '[') + std::string(200, ']')), ValueError);
  try {
    PolicyLoader::from_dict({{"name", "p"}, {"resource_limits", {{"max_open_files", 2.5}}}});
    FAIL() << "no error";
  } catch (const TypeError& e) {
    // The error message must name the offending key.
    EXPECT_NE(std::string(e.what()).find("max_open_files"), std::string::npos);
  }
}

TEST_F(LoaderFiles, FileErrors) {
  EXPECT_THROW(PolicyLoader::from_json((dir_ / "missing.json").string()), FileError);
  // A directory given as the source file also raises FileError.
  EXPECT_THROW(PolicyLoader::from_json(dir_.string()), FileError);

  const Policy p{"p", "d"};
  // A missing parent directory cannot be written into.
  EXPECT_THROW(PolicyLoader::to_json(p, (dir_ / "no" / "such" / "p.json").string()), FileError);
  // A target that cannot be replaced (a directory) fails and leaves no temporary behind.
  fs::create_directory(dir_ / "taken");
  EXPECT_THROW(PolicyLoader::to_json(p, (dir_ / "taken").string()), FileError);
  // Only the directory itself remains, so the failed write cleaned up its temporary file.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace zelto::policy
