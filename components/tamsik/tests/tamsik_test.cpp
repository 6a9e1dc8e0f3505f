/*
 * Tests the threat database that make_threat_database builds: each test gets a fresh temporary
 * directory, writes files into it, and asks check_file whether their bytes match a built-in sample
 * or a signature read from a JSON file. A match carries its signature and a similarity. An exact
 * copy scores 1.0, and a near copy scores from kMatchThreshold / 100 up to just below 1.0. No
 * match is an empty optional. The signatures path is chosen in SetUp but written only by tests
 * that need it, so the rest see the built-in samples alone.
 */
#include "zelto/components/tamsik.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "zelto/common/errors.hpp"

namespace zc = zelto::components;
namespace fs = std::filesystem;

namespace {

class Tamsik : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up holding the created
  // directory's name; a null result stops the test before any path is built from it.
  void SetUp() override {
    char pattern[] = "/tmp/zelto-tamsik-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    signatures_ = dir_ + "/threats.json";
  }
  // remove_all also deletes the signatures file and every file a test wrote.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps bytes such as \r\n as given, and the default open truncates, so reusing a
  // name replaces its content. The stream closes at the end of the statement, so the file is
  // complete before check_file reads it.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The list is built on first call and kept, so the returned reference stays valid; an unknown
  // label throws logic_error rather than returning anything.
  static const zc::ThreatSample& sample(const std::string& label) {
    static const std::vector<zc::ThreatSample> samples = zc::builtin_samples();
    for (const auto& s : samples) {
      if (s.threat_label == label) return s;
    }
    throw std::logic_error("no sample " + label);
  }

  std::string dir_;
  std::string signatures_;
};

}  // namespace

// No signatures file exists here, so the stats count only the built-in samples.
TEST_F(Tamsik, EverySampleMatchesItsOwnSignatureExactly) {
  auto db = zc::make_threat_database(signatures_);
  const auto samples = zc::builtin_samples();
  EXPECT_EQ(db->get_stats(), (nlohmann::json{{"total_signatures", samples.size()}}));
  for (const auto& s : samples) {
    SCOPED_TRACE(s.threat_label);
    auto match = db->check_file(write("sample", s.content));
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->signature.threat_label, s.threat_label);
    EXPECT_EQ(match->similarity, 1.0);
  }
}

// A trailing \r\n added to the EICAR bytes must still give an exact match with similarity 1.0, not
// a fuzzy one.
TEST_F(Tamsik, EicarSavedWithALineEndStillMatchesExactly) {
  auto match = zc::make_threat_database(signatures_)
                   ->check_file(write("eicar.txt", sample("EICAR-Test-File").content + "\r\n"));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->signature.threat_label, "EICAR-Test-File");
  EXPECT_EQ(match->similarity, 1.0);
}

TEST_F(Tamsik, NearCopyMatchesBelowOneAndUnrelatedFilesDoNot) {
  auto db = zc::make_threat_database(signatures_);
  std::string copy = sample("Synthetic.Dropper.A").content;
  // Flipping bit 0x20 at five spread offsets keeps the copy close but no longer identical; the
  // offsets require the sample to be longer than 47000 bytes.
  for (std::size_t at : {1000u, 9000u, 20000u, 33000u, 47000u}) copy[at] ^= 0x20;
  auto match = db->check_file(write("near-copy", copy));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->signature.threat_label, "Synthetic.Dropper.A");
  EXPECT_LT(match->similarity, 1.0);
  // kMatchThreshold is a percentage, hence the division to compare it with a similarity from 0 to
  // 1.
  EXPECT_GE(match->similarity, zc::kMatchThreshold / 100.0);

  // The fixed seed gives the same roughly 48 KiB of numbered lines on every run.
  std::mt19937 gen(42);
  std::string unrelated;
  while (unrelated.size() < 48 * 1024) unrelated += "entry " + std::to_string(gen()) + "\n";
  EXPECT_FALSE(db->check_file(write("unrelated", unrelated)).has_value());
  EXPECT_FALSE(db->check_file("/bin/true").has_value());
  EXPECT_FALSE(db->check_file(write("empty", "")).has_value());
}

TEST_F(Tamsik, UserSignaturesAreLoadedInBothForms) {
  const std::string payload(20000, 'z');
  const zc::ThreatSignature sig =
      zc::make_signature(payload + "tail", "Acme.Stealer", "stealer", 0.9);
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"threat_label", sig.threat_label},
                  {"sha256", sig.sha256},
                  {"ssdeep", sig.ssdeep},
                  {"threat_type", "stealer"},
                  {"severity", 0.9}});
  // An entry with only an ssdeep hash, without threat_type or severity, is still accepted and
  // counted.
  list.push_back({{"threat_label", "Only.Fuzzy"}, {"ssdeep", "3:abcdefgh:abcdefgh"}});
  std::ofstream(signatures_) << list.dump();
  auto db = zc::make_threat_database(signatures_);
  // User signatures are added to the built-in samples rather than replacing them.
  EXPECT_EQ(db->get_stats()["total_signatures"], zc::builtin_samples().size() + 2);
  auto match = db->check_file(write("stolen", payload + "tail"));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->signature.threat_label, "Acme.Stealer");
  EXPECT_EQ(match->signature.threat_type, "stealer");
  EXPECT_EQ(match->similarity, 1.0);

  // The ssdeep hash of no content says nothing: it does not make every empty file a threat.
  std::ofstream(signatures_) << R"([{"threat_label": "Nothing", "ssdeep": "3::"}])";
  EXPECT_FALSE(zc::make_threat_database(signatures_)->check_file(write("empty", "")).has_value());

  // An object keyed by label is read too; the key is the label.
  std::ofstream(signatures_) << nlohmann::json{{"Acme.Stealer", {{"sha256", sig.sha256}}}}.dump();
  match = zc::make_threat_database(signatures_)->check_file(write("stolen2", payload + "tail"));
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->signature.threat_label, "Acme.Stealer");
}

TEST_F(Tamsik, DefaultSignaturesFileIsUnderHome) {
  // setenv changes HOME for the whole process, so the old value is copied out and put back before
  // any check that could end the test early.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  fs::create_directories(dir_ + "/.zelto");
  std::ofstream(dir_ + "/.zelto/threats.json")
      << R"([{"threat_label": "X", "sha256": ")" << std::string(64, 'a') << R"("}])";
  ::setenv("HOME", dir_.c_str(), 1);
  // With no argument the factory reads HOME/.zelto/threats.json; its one entry is counted after
  // the built-ins.
  const auto total = zc::make_threat_database()->get_stats()["total_signatures"];
  // Making the same default file invalid JSON and seeing the factory throw shows that this path is
  // really the one read.
  std::ofstream(dir_ + "/.zelto/threats.json") << "[{";
  EXPECT_THROW(zc::make_threat_database(), zelto::ValueError);
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(total, zc::builtin_samples().size() + 1);
}

TEST_F(Tamsik, MalformedSignaturesFileRaisesValueErrorNamingFileAndFault) {
  const std::string sha(64, 'a');
  struct Bad {
    std::string text;
    const char* fault;
  };
  // Each case pairs the file's text with a phrase its ValueError message must contain; every
  // message must also contain the signatures path.
  const Bad cases[] = {
      {"", "not valid JSON"},
      {"[{\"threat_label\": \"A\",", "not valid JSON"},
      {"42", "JSON list"},
      {"[\"just text\"]", "signature 1: must be a JSON object"},
      {"[{\"sha256\": \"" + sha + "\"}]", "\"threat_label\" is missing"},
      {"[{\"threat_label\": \"A\"}]", "needs \"sha256\" or \"ssdeep\""},
      {"[{\"threat_label\": \"A\", \"sha256\": \"xyz\"}]", "64 hexadecimal"},
      {"[{\"threat_label\": \"A\", \"ssdeep\": \"not-a-hash\"}]", "not an ssdeep hash"},
      {"[{\"threat_label\": \"A\", \"sha256\": \"" + sha + "\", \"severity\": 2}]", "from 0 to 1"},
      {"[{\"threat_label\": 7, \"sha256\": \"" + sha + "\"}]", "must be text"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    // trunc empties the file first, so a shorter case leaves no bytes from the one before.
    std::ofstream(signatures_, std::ios::trunc) << c.text;
    try {
      zc::make_threat_database(signatures_);
      // Reached only when a malformed file was accepted without an error.
      ADD_FAILURE() << "no error";
    } catch (const zelto::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(signatures_), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

TEST_F(Tamsik, UnreadableFileRaisesFileError) {
  auto db = zc::make_threat_database(signatures_);
  EXPECT_THROW(db->check_file(dir_ + "/missing"), zelto::FileError);
  // A directory, like a missing path, must raise FileError rather than count as no match.
  EXPECT_THROW(db->check_file(dir_), zelto::FileError);
}

// Results are remembered per content: a file rewritten in place with the same size (same
// inode, possibly the same timestamps) must be judged on its new bytes every time.
TEST_F(Tamsik, FileRewrittenInPlaceIsJudgedOnItsNewContent) {
  const std::string dropper = sample("Synthetic.Dropper.A").content;
  std::string near_copy = dropper;
  for (std::size_t at : {1000u, 9000u, 20000u, 33000u, 47000u}) near_copy[at] ^= 0x20;
  std::mt19937 gen(7);
  std::string unrelated;
  while (unrelated.size() < dropper.size()) unrelated += "entry " + std::to_string(gen()) + "\n";
  // Cutting the text to the dropper's exact size keeps every step the same length, so only the
  // bytes change between checks.
  unrelated.resize(dropper.size());

  const std::string path = write("rewritten", unrelated);
  auto db = zc::make_threat_database(signatures_);
  struct Step {
    const std::string* content;
    const char* label;  // nullptr: no match
    bool exact;
  };
  const Step steps[] = {
      {&unrelated, nullptr, false},
      {&near_copy, "Synthetic.Dropper.A", false},
      {&dropper, "Synthetic.Dropper.A", true},
      {&unrelated, nullptr, false},
      {&near_copy, "Synthetic.Dropper.A", false},
      {&unrelated, nullptr, false},
  };
  std::optional<double> near_similarity;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    {
      // Opening with in|out does not truncate, so each step overwrites the same bytes of the same
      // file.
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.write(steps[i].content->data(), static_cast<std::streamsize>(steps[i].content->size()));
    }
    ASSERT_EQ(fs::file_size(path), dropper.size());
    auto match = db->check_file(path);
    if (steps[i].label == nullptr) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->signature.threat_label, steps[i].label);
    if (steps[i].exact) {
      EXPECT_EQ(match->similarity, 1.0);
      continue;
    }
    EXPECT_LT(match->similarity, 1.0);
    // Both near-copy steps hold identical bytes, so the second must score exactly what the first
    // did.
    if (near_similarity) {
      EXPECT_EQ(match->similarity, *near_similarity);
    }
    near_similarity = match->similarity;
  }
}

// More distinct contents than any cache of recent results holds, then the first ones again.
TEST_F(Tamsik, ManyDistinctFilesKeepTheirOwnVerdicts) {
  auto db = zc::make_threat_database(signatures_);
  const std::string dropper = sample("Synthetic.Dropper.A").content;
  // Two rounds over 300 files each; the second round brings back contents first seen long before.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " file " + std::to_string(i));
      const bool threat = i % 50 == 0;
      std::string content = threat ? dropper : "plain note " + std::to_string(i) + "\n";
      // Each threat file flips a different byte: i = 0, 50, …, 250 gives offsets 100, 150, …, 350,
      // so no two near-copies share content.
      if (threat) content[100 + i] ^= 0x20;  // a distinct near-copy each time
      const auto match = db->check_file(write("f" + std::to_string(i), content));
      ASSERT_EQ(match.has_value(), threat);
    }
  }
}
