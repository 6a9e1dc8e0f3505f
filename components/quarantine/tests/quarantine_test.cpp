/*
 * Tests for the quarantine manager, each on a fresh temporary root under /tmp with a vault path
 * inside it that the manager itself creates. Files are written in the root, quarantined into the
 * vault and restored. The assertions check stored content, hash and modes, and that a second
 * manager on the same folder shares the manifest. They also cover refusal to overwrite on restore,
 * refusal of non-regular files, resolution through linked folders, a damaged manifest left
 * untouched, and the default folder under HOME.
 */
#include "zelto/components/quarantine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"

namespace zc = zelto::components;
namespace fs = std::filesystem;

namespace {

class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelto-quarantine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The vault is not created here; the manager's lock makes it on the first call, which is why
    // the tests can check it comes out 0700.
    vault_ = root_ + "/vault";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The ofstream truncates an existing file, so writing the same name again replaces its content.
  // The chmod fixes the mode whatever the umask gave.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Only the permission bits are kept, so results compare directly with literals such as 0600u.
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  std::string vault_;
};

}  // namespace

TEST_F(Quarantine, IsolatesPrivatelyAndRestoresContentAndMode) {
  auto q = zc::make_quarantine_manager(vault_);
  const std::string path = write("payload.sh", "#!/bin/sh\necho hi\n", 0754);
  const zc::QuarantineEntry e = q->quarantine_file(path, "known threat");

  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(e.original_path, path);
  EXPECT_EQ(e.reason, "known threat");
  EXPECT_EQ(e.sha256, zelto::common::sha256_hex("#!/bin/sh\necho hi\n"));
  EXPECT_GT(e.quarantined_at, 0.0);
  EXPECT_EQ(read(e.stored_path), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(e.stored_path), 0600u);
  EXPECT_EQ(mode_of(vault_), 0700u);
  EXPECT_EQ(mode_of(vault_ + "/manifest.json"), 0600u);
  EXPECT_EQ(q->get_stats(), (nlohmann::json{{"active_quarantines", 1}}));

  // A second manager on the same folder sees the entry (the manifest is the record).
  auto other = zc::make_quarantine_manager(vault_);
  ASSERT_EQ(other->list().size(), 1u);
  EXPECT_EQ(other->list()[0].id, e.id);

  EXPECT_EQ(other->restore(e.id), path);
  EXPECT_EQ(read(path), "#!/bin/sh\necho hi\n");
  // The mode comes back because the manifest recorded original_mode 0754 and restore hands it to
  // the move.
  EXPECT_EQ(mode_of(path), 0754u);
  EXPECT_FALSE(fs::exists(e.stored_path));
  EXPECT_EQ(q->get_stats(), (nlohmann::json{{"active_quarantines", 0}}));
}

TEST_F(Quarantine, RestoreToDestinationAndNeverOverwrites) {
  auto q = zc::make_quarantine_manager(vault_);
  const std::string path = write("a.txt", "original");
  const auto e = q->quarantine_file(path, "test");
  write("a.txt", "new file the user made meanwhile");
  // The hard link meets EEXIST, so the move fails before the manifest is touched and the entry is
  // kept.
  EXPECT_THROW(q->restore(e.id), zelto::FileError);
  EXPECT_EQ(read(path), "new file the user made meanwhile");
  ASSERT_EQ(q->list().size(), 1u);  // still held, nothing lost

  const std::string elsewhere = root_ + "/restored.txt";
  EXPECT_EQ(q->restore(e.id, elsewhere), elsewhere);
  EXPECT_EQ(read(elsewhere), "original");
  EXPECT_TRUE(q->list().empty());
  EXPECT_THROW(q->restore(e.id), zelto::LookupError);
}

TEST_F(Quarantine, RefusesWhatIsNotARegularFile) {
  auto q = zc::make_quarantine_manager(vault_);
  const std::string target = write("target.txt", "x");
  fs::create_symlink(target, root_ + "/link");
  fs::create_directory(root_ + "/folder");
  // lstat sees the link itself, not its target, so it is refused as not regular. The missing path
  // fails lstat with FileError, and the empty path is rejected before any lookup.
  EXPECT_THROW(q->quarantine_file(root_ + "/link", "r"), zelto::ValueError);
  EXPECT_THROW(q->quarantine_file(root_ + "/folder", "r"), zelto::ValueError);
  EXPECT_THROW(q->quarantine_file(root_ + "/missing", "r"), zelto::FileError);
  EXPECT_THROW(q->quarantine_file("", "r"), zelto::ValueError);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(root_ + "/link"));
}

// "elsewhere/../f" through a linked folder names the file the kernel finds there, not the
// one its text would suggest.
TEST_F(Quarantine, TakesTheFileThePathNamesThroughLinkedFolders) {
  auto q = zc::make_quarantine_manager(vault_);
  fs::create_directories(root_ + "/deep/inner");
  fs::create_symlink(root_ + "/deep/inner", root_ + "/shortcut");
  const std::string named = root_ + "/deep/payload.sh";
  std::ofstream(named) << "payload";
  const std::string bystander = write("payload.sh", "the user's own file");

  // The kernel resolves shortcut/.. to deep, so deep/payload.sh is taken and the same-named file
  // in the root stays untouched.
  const auto e = q->quarantine_file(root_ + "/shortcut/../payload.sh", "r");
  EXPECT_EQ(e.original_path, named);
  EXPECT_FALSE(fs::exists(named));
  EXPECT_EQ(read(bystander), "the user's own file");
  EXPECT_EQ(q->restore(e.id), named);
  EXPECT_EQ(read(named), "payload");
  // The last component is "..", which file_named_by refuses before resolving anything.
  EXPECT_THROW(q->quarantine_file(root_ + "/deep/..", "r"), zelto::ValueError);
}

TEST_F(Quarantine, DamagedManifestIsReportedAndNeverOverwritten) {
  fs::create_directories(vault_);
  std::ofstream(vault_ + "/manifest.json") << "[{\"id\": ";
  auto q = zc::make_quarantine_manager(vault_);
  const std::string path = write("b.txt", "keep me");
  // read_manifest rejects the truncated JSON before any file moves, so the file stays in place and
  // the manifest is never rewritten.
  EXPECT_THROW(q->get_stats(), zelto::ValueError);
  EXPECT_THROW(q->quarantine_file(path, "r"), zelto::ValueError);
  EXPECT_EQ(read(path), "keep me");
  EXPECT_EQ(read(vault_ + "/manifest.json"), "[{\"id\": ");
}

TEST_F(Quarantine, DefaultFolderIsPrivateUnderHome) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", root_.c_str(), 1);
  // HOME points at the temporary root, so the default folder is expected under
  // root/.zelto/quarantine.
  auto q = zc::make_quarantine_manager();
  const auto e = q->quarantine_file(write("c.txt", "c"), "r");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(fs::path(e.stored_path).parent_path(), fs::path(root_) / ".zelto" / "quarantine");
  // Each missing parent is made by mkdir with mode 0700, not only the final folder.
  EXPECT_EQ(mode_of(root_ + "/.zelto"), 0700u);
  EXPECT_EQ(mode_of(root_ + "/.zelto/quarantine"), 0700u);
}
