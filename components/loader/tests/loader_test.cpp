/*
 * Checks the loader against the built libraries and against a temporary folder assembled per test.
 * The ComponentDir fixture creates a fresh folder in SetUp, symlinks chosen real or fake libraries
 * into it under the names the loader builds, and removes it in TearDown. Each test calls
 * load_components on a folder, then checks which factories are set, the messages, and how the made
 * objects behave.
 */
#include "zelto/components/loader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"

namespace zc = zelto::components;
namespace fs = std::filesystem;

namespace {

// kRealDir holds the built component libraries. kFakesDir has one subfolder per fake, such as
// no_factory or host, each holding a libzelto_<name>.so.
const std::string kRealDir = ZELTO_COMPONENT_DIR;
const std::string kFakesDir = ZELTO_FAKES_DIR;

// A folder assembled from chosen libraries: real ones from the build, fakes, or files that
// are not libraries at all.
class ComponentDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call `pattern` holds the path of the new,
    // empty folder.
    char pattern[] = "/tmp/zelto-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void real(const std::string& name) { link(kRealDir + "/libzelto_" + name + ".so", name); }
  void fake(const std::string& folder, const std::string& name) {
    link(kFakesDir + "/" + folder + "/libzelto_" + name + ".so", name);
  }
  // The symlink carries the loader's expected name libzelto_<name>.so inside dir_, so the paths in
  // messages use dir_, not the link target.
  void link(const std::string& from, const std::string& name) {
    ASSERT_TRUE(fs::exists(from)) << from;
    fs::create_symlink(from, file(name));
  }
  std::string file(const std::string& name) const { return dir_ + "/libzelto_" + name + ".so"; }

  static std::string messages(const zc::ComponentSet& set) {
    return zelto::common::join(set.messages, "\n");
  }

  std::string dir_;
};

}  // namespace

TEST(Loader, LoadsEveryComponentFromTheBuildAndTheObjectsWork) {
  zc::ComponentSet set = zc::load_components(kRealDir);
  EXPECT_TRUE(set.messages.empty()) << zelto::common::join(set.messages, "\n");
  ASSERT_TRUE(set.make_vindle && set.make_tamsik && set.make_quarantine && set.make_reputation &&
              set.make_gossip && set.make_sensor);
  EXPECT_TRUE(set.sensor);

  auto scanner = set.make_vindle();
  EXPECT_EQ(scanner->scan_command({"rm", "-rf", "/"}).threat_level, zc::ThreatLevel::MALICIOUS);
  EXPECT_EQ(set.make_sensor()->name(), "ZeltoSensorV2");
  auto reputation = set.make_reputation();
  auto gossip = set.make_gossip("zelto_0000aaaa", reputation);
  // Dropping the test's reference leaves the gossip object's deleter as the engine's only owner,
  // so the broadcast below still works.
  reputation.reset();  // the protocol keeps its engine alive
  EXPECT_EQ(
      gossip->create_threat_broadcast({"h", "Killed task: x", "runtime_kill", 0.8, {}, "[]", ""})
          .origin_node,
      "zelto_0000aaaa");
  // The wrapper rejects a null engine with ValueError before calling the library's factory.
  EXPECT_THROW(set.make_gossip("n", nullptr), zelto::ValueError);

  // Objects outlive the set that made them: each keeps its library loaded.
  set = zc::ComponentSet{};
  // The set is now empty, yet the scanner and the protocol still work. Each object's deleter holds
  // a reference to its library handle, so the libraries stay loaded.
  EXPECT_EQ(scanner->scan_url("javascript:alert(1)").threat_level, zc::ThreatLevel::MALICIOUS);
  EXPECT_EQ(gossip->outbox().size(), 1u);
}

TEST(Loader, DefaultDirectoryIsTheFolderOfTheLibraryHoldingTheLoader) {
  // Inside a library: that library's folder, wherever it was loaded from.
  const std::string host = kFakesDir + "/host/libzelto_fake_loader_host.so";
  void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto dir_of_host =
      reinterpret_cast<const char* (*)()>(::dlsym(handle, "zelto_test_host_component_directory"));
  ASSERT_NE(dir_of_host, nullptr);
  // canonical resolves symlinks and "..", so the check holds even when default_component_directory
  // appended "/../lib".
  EXPECT_EQ(fs::canonical(dir_of_host()), fs::canonical(kFakesDir + "/host"));
  ::dlclose(handle);

  // Inside a program in bin/: the neighbouring lib/ that holds the components.
  EXPECT_EQ(fs::canonical(zc::default_component_directory()), fs::canonical(kRealDir));
}

TEST_F(ComponentDir, MissingLibrariesAreAbsentAndTheRestLoad) {
  real("vindle");
  real("dravel");
  zc::ComponentSet set = zc::load_components(dir_);
  EXPECT_TRUE(set.make_vindle);
  EXPECT_TRUE(set.make_reputation && set.make_gossip);
  EXPECT_FALSE(set.make_tamsik);
  EXPECT_FALSE(set.make_quarantine);
  EXPECT_FALSE(set.sensor);
  // The messages follow the loader's fixed step order: vindle, tamsik, quarantine, sensor, dravel.
  // Dravel is absent from this list because its file exists.
  EXPECT_EQ(set.messages, (std::vector<std::string>{file("tamsik") + ": file not found",
                                                    file("quarantine") + ": file not found",
                                                    file("sensor") + ": file not found"}));
  EXPECT_EQ(set.make_vindle()->scan_command({"ls"}).threat_level, zc::ThreatLevel::CLEAN);
}

TEST_F(ComponentDir, BrokenLibrariesAreAbsentWithTheirReasonAndTheRestLoad) {
  fake("no_factory", "vindle");
  fake("other_version", "tamsik");
  fake("raises", "quarantine");
  real("dravel");
  std::ofstream(file("sensor")) << "not a shared object\n";

  zc::ComponentSet set = zc::load_components(dir_);
  const std::string text = messages(set);
  EXPECT_FALSE(set.make_vindle);
  EXPECT_NE(text.find(file("vindle") + ": missing symbol zelto_vindle_create"), std::string::npos)
      << text;
  EXPECT_FALSE(set.make_tamsik);
  EXPECT_NE(text.find(file("tamsik") + ": interface version 99, expected 1"), std::string::npos)
      << text;
  EXPECT_FALSE(set.sensor);
  // The plain text file passes the existence check but fails dlopen. The rest of the message is
  // dlerror's text, so only the prefix is matched.
  EXPECT_NE(text.find(file("sensor") + ": cannot open: "), std::string::npos) << text;
  // There are three messages: vindle, tamsik and sensor. Quarantine exports every symbol, so it
  // loads, and its failure only appears when the factory runs.
  EXPECT_EQ(set.messages.size(), 3u) << text;

  // A factory that raises loads, and raises when called: the caller decides.
  ASSERT_TRUE(set.make_quarantine);
  // The fake's exception passes through the wrapper unchanged, because only a null result is
  // turned into zelto::Error.
  EXPECT_THROW(set.make_quarantine(), std::runtime_error);
  ASSERT_TRUE(set.make_reputation);
  EXPECT_EQ(set.make_reputation()->score("x"), zc::kNeutralReputation);
}

TEST_F(ComponentDir, EmptyOrMissingFolderMarksEverythingAbsent) {
  for (const std::string& dir : {dir_, dir_ + "/does-not-exist"}) {
    SCOPED_TRACE(dir);
    zc::ComponentSet set = zc::load_components(dir);
    // In both the empty and the missing folder, each of the five steps fails its stat check and
    // adds one "file not found" line.
    EXPECT_EQ(set.messages.size(), 5u);
    EXPECT_FALSE(set.make_vindle || set.make_tamsik || set.make_quarantine || set.make_reputation ||
                 set.make_gossip || set.sensor || set.make_sensor);
  }
}

TEST(Sensor, AnnouncesItself) {
  // This test calls the sensor's exported C functions directly, without the loader. unique_ptr
  // deletes the object through its virtual destructor.
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(sensor->name(), "ZeltoSensorV2");
  EXPECT_EQ(zelto_sensor_interface_version(), zc::kSensorInterfaceVersion);
}

TEST_F(ComponentDir, FactoryFailureCarriesTheComponentsReason) {
  real("tamsik");
  fs::create_directories(dir_ + "/home/.zelto");
  // "[{" is truncated JSON. The factory returns null, and the wrapper throws zelto::Error with the
  // path plus the component's last_error text.
  std::ofstream(dir_ + "/home/.zelto/threats.json") << "[{";
  zc::ComponentSet set = zc::load_components(dir_);
  ASSERT_TRUE(set.make_tamsik);
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  std::string message;
  try {
    set.make_tamsik();
  } catch (const zelto::Error& e) {
    message = e.what();
  }
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_NE(message.find(file("tamsik") + ": factory made no object: "), std::string::npos)
      << message;
  EXPECT_NE(message.find(dir_ + "/home/.zelto/threats.json: not valid JSON"), std::string::npos)
      << message;
}
