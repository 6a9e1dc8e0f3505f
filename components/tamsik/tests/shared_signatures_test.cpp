// Signatures shared by the colony: merged into the signatures file so a database made
// afterwards matches them, kept apart as hints when they must not block.
#include "zelto/components/shared_signatures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"

namespace zc = zelto::components;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary directory; hints_ sits in a "colony" subdirectory that does not
// exist yet, so apply_shared_signatures must create it.
class SharedSignatures : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelto-shared-XXXXXX";
    // mkdtemp fills in the X's of `pattern` in place, so dir_ is copied from it only after the
    // call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    threats_ = dir_ + "/threats.json";
    hints_ = dir_ + "/colony/hints.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A shared signature of `content` sent by `node`.
  static zc::SharedSignature shared(const std::string& id, const std::string& node,
                                    const std::string& content, bool blocking = true) {
    zc::SharedSignature s;
    s.signature = zc::make_signature(content, "Killed task: " + id, "runtime_kill", 0.8);
    s.message_id = id;
    s.origin_node = node;
    s.weight = 0.5;
    // The received time grows with the id's length, so "a", "bb", "ccc" and "dddd" get 1001 to
    // 1004 and a longer id always counts as newer; the eviction test relies on this.
    s.received_at = 1000.0 + static_cast<double>(id.size());
    s.blocking = blocking;
    return s;
  }

  // Builds the threat database anew from threats_ on each call, so it reflects what is on disk
  // now; the probe file is overwritten every time.
  bool memory_matches(const std::string& content) {
    return zc::make_threat_database(threats_)->check_file(write("probe", content)).has_value();
  }

  std::string dir_, threats_, hints_;
};

}  // namespace

TEST_F(SharedSignatures, BlockingOnesReachTheMemoryHintsDoNot) {
  const std::string user = R"([{"threat_label": "Mine", "sha256": ")" +
                           zelto::common::sha256_hex("my own sample") + R"(", "note": "kept"}])";
  write("threats.json", user);
  zc::SharedSignatureChanges changes;
  // "a" blocks and is readable, so it reaches the memory; "b" does not block, while "c" (no
  // hashes) and "d" (bad ssdeep) fail readable_by_memory, so all three become hints.
  changes.add = {shared("a", "node1", "script a\n"), shared("b", "node2", "script b\n", false)};
  zc::SharedSignature no_content = shared("c", "node1", "x");
  no_content.signature.sha256.clear();
  no_content.signature.ssdeep.clear();
  changes.add.push_back(no_content);
  zc::SharedSignature bad_hash = shared("d", "node1", "script d\n");
  bad_hash.signature.ssdeep = "not a fuzzy hash";  // the memory would refuse the whole file
  changes.add.push_back(bad_hash);
  const auto update = zc::apply_shared_signatures(threats_, hints_, changes);
  EXPECT_EQ(update.added, 4u);

  EXPECT_TRUE(memory_matches("script a\n"));
  EXPECT_FALSE(memory_matches("script b\n"));
  EXPECT_FALSE(memory_matches("script d\n"));
  EXPECT_TRUE(memory_matches("my own sample"));
  const auto blocking = zc::read_shared_signatures(threats_, true);
  ASSERT_EQ(blocking.size(), 1u);
  EXPECT_EQ(blocking[0].message_id, "a");
  EXPECT_EQ(zc::read_shared_signatures(hints_, false).size(), 3u);
  // The user's entry stays first with its unknown "note" field, because shared entries are
  // appended to the parsed document.
  EXPECT_EQ(nlohmann::json::parse(read(threats_))[0]["note"], "kept") << "user entries stay";

  // Delivered again: nothing changes.
  const std::string before = read(threats_);
  // All four ids are already held, so each counts as repeated; nothing changes, save writes
  // nothing, and the file keeps its bytes.
  EXPECT_EQ(zc::apply_shared_signatures(threats_, hints_, changes).repeated, 4u);
  EXPECT_EQ(read(threats_), before);
  // The origin lookup searches the signatures file first, then the hints; "b" is found among the
  // hints.
  EXPECT_EQ(*zc::shared_signature_origin(threats_, hints_, "b"), "node2");
  EXPECT_FALSE(zc::shared_signature_origin(threats_, hints_, "zzz"));
}

TEST_F(SharedSignatures, WithdrawnForgottenAndANodeThatLostWeightOnlyHints) {
  zc::SharedSignatureChanges add;
  add.add = {shared("a", "node1", "script a\n"), shared("bb", "node1", "script b\n"),
             shared("ccc", "node2", "script c\n")};
  zc::apply_shared_signatures(threats_, hints_, add);
  struct stat st {};
  ASSERT_EQ(::stat(threats_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a signatures file the colony makes is private";

  zc::SharedSignatureChanges verdict;
  verdict.withdraw = {"a"};
  // Withdrawing "a" removes it wherever it is; node1 no longer blocking moves its remaining entry
  // "bb" to the hints, while node2's "ccc" stays in the memory.
  verdict.node_blocking = {{"node1", false}};
  const auto update = zc::apply_shared_signatures(threats_, hints_, verdict);
  EXPECT_EQ(update.withdrawn, 1u);
  EXPECT_EQ(update.moved, 1u);
  EXPECT_FALSE(memory_matches("script a\n"));
  EXPECT_FALSE(memory_matches("script b\n"));
  EXPECT_TRUE(memory_matches("script c\n"));
  const auto hints = zc::read_shared_signatures(hints_, false);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].message_id, "bb");
}

TEST_F(SharedSignatures, LabelKeyedFileAndBoundOnSharedEntries) {
  // A label-keyed object file: shared entries go in under "colony:<id>", and the user's "Mine"
  // does not count towards the bound.
  write("threats.json", R"({"Mine": {"sha256": ")" + zelto::common::sha256_hex("mine") + R"("}})");
  zc::SharedSignatureChanges changes;
  for (const std::string id : {"a", "bb", "ccc", "dddd"}) {
    changes.add.push_back(shared(id, "n", "script " + id + "\n"));
  }
  // Four shared entries with bound 3: the times are 1001 to 1004, the cutoff is times[4 - 3 - 1],
  // which is 1001, so only "a" is evicted.
  const auto update = zc::apply_shared_signatures(threats_, hints_, changes, 3);
  EXPECT_EQ(update.evicted, 1u);
  EXPECT_FALSE(memory_matches("script a\n")) << "the oldest shared one goes";
  EXPECT_TRUE(memory_matches("script dddd\n"));
  EXPECT_TRUE(memory_matches("mine"));
  EXPECT_TRUE(nlohmann::json::parse(read(threats_)).contains("colony:dddd"));
}

// A peer's report may hold tens of kilobytes in a field the memory keeps. Kept whole, a few
// hundred of them made the files larger than the threat memory reads: every task lost the
// memory (the user's own signatures too) and the agent retried the same batch for ever.
TEST_F(SharedSignatures, APeersOverlongFieldsAreCutSoAFullFileStaysReadable) {
  const std::string huge(60000, 'x');
  std::string emoji;
  // Each of these 4-byte UTF-8 characters is written in ASCII-only JSON as two 6-byte escapes.
  for (int i = 0; i < 300; ++i) emoji += "\xf0\x9f\x98\x80";  // U+1F600, 12 bytes in a file
  struct Case {
    const char* name;
    std::string label, type, sha256, ssdeep;
    bool blocks;
  };
  const std::string content_hash = zelto::common::sha256_hex("script e\n");
  // The type is cut to 64 characters and 128 bytes; hash fields over 160 characters are dropped,
  // which leaves no hash, so the entry becomes a hint; the label is cut to 200 characters.
  const Case cases[] = {
      {"long type, real hash", emoji, emoji + huge, content_hash, "", true},
      {"hash fields that are no hashes", "Killed task: x", "runtime_kill", huge, huge, false},
      {"long label", huge, "runtime_kill", content_hash, "", true},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed for each case, so each file holds just the one entry being measured.
    fs::remove(threats_);
    fs::remove(hints_);
    zc::SharedSignature s = shared("id" + std::to_string(++n), "node1", "script e\n");
    s.signature.threat_label = c.label;
    s.signature.threat_type = c.type;
    s.signature.sha256 = c.sha256;
    s.signature.ssdeep = c.ssdeep;
    zc::SharedSignatureChanges changes;
    changes.add = {s};
    zc::apply_shared_signatures(threats_, hints_, changes);
    EXPECT_EQ(memory_matches("script e\n"), c.blocks);
    const std::string file = read(c.blocks ? threats_ : hints_);
    // The full bound of shared entries, each this large, must still be readable.
    EXPECT_LT(file.size() * zc::kMaxSharedSignatures, 48u << 20);
    const auto kept = zc::read_shared_signatures(c.blocks ? threats_ : hints_, c.blocks);
    ASSERT_EQ(kept.size(), 1u);
    // Cutting never empties a label: 300 emoji are cut to 200 characters, then to 400 bytes, which
    // leaves 100.
    EXPECT_FALSE(kept[0].signature.threat_label.empty());
    EXPECT_FALSE(kept[0].signature.threat_type.empty());
  }
}

TEST_F(SharedSignatures, ABrokenSignaturesFileIsNeverOverwritten) {
  // The truncated JSON makes SignatureFile's constructor throw before anything is saved, so the
  // file keeps its bytes.
  write("threats.json", "[{\"threat_label\": ");
  zc::SharedSignatureChanges changes;
  changes.add = {shared("a", "n", "script a\n")};
  EXPECT_THROW(zc::apply_shared_signatures(threats_, hints_, changes), zelto::ValueError);
  EXPECT_EQ(read(threats_), "[{\"threat_label\": ");
}
