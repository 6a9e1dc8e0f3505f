// The writers no launcher command reaches without a colony server (the quarantine's manifest,
// the threat memory fed by the colony, a policy fetched from the colony) and the run record,
// each under a full and a read-only home folder: the write fails with the reason, no file
// under the folder changes, and the file being quarantined is not lost.
//
// Each case runs in a child process in a private user and mount namespace, where the home
// folder is a small tmpfs that can be filled or made read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/components/quarantine.hpp"
#include "zelto/components/shared_signatures.hpp"
#include "zelto/components/tamsik.hpp"
#include "zelto/policy/policy_sharing.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_record.hpp"

namespace fs = std::filesystem;
namespace zc = zelto::components;

namespace {

// The two ways the home tmpfs refuses a write: filled until no space is left, or remounted
// read-only.
enum class Fault { FULL, READ_ONLY };

struct Case {
  const char* name;
  // Before the fault: what the save will find (may write under `home`).
  std::function<void(const std::string& home, const std::string& outside)> seed;
  // Under the fault: the save that must fail.
  std::function<void(const std::string& home, const std::string& outside)> save;
  // After it: anything else that must hold (empty when it holds).
  std::function<std::string(const std::string& outside)> after;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is flushed and closed at the end of the statement.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every file under `root` with its content (the filler excepted).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  // Contents are kept as hashes; the filler is skipped because apply creates it after the first
  // snapshot, so it would always show as a change.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "filler") continue;
    files[entry.path().string()] = zelto::common::sha256_hex(read_all(entry.path().string()));
  }
  return files;
}

// The text goes out in one write call, which the /proc id map files need: the whole map must
// arrive in a single write.
bool write_proc(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a private user and mount namespace, the home folder a 4 MiB tmpfs.
std::string enter_namespace(const std::string& home) {
  // The ids are read before unshare, since inside the new user namespace they show as the overflow
  // id until a map is written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // setgroups must be set to deny before an unprivileged process may write gid_map; each map "0
  // <id> 1" makes the caller root inside the namespace, which is what lets it mount.
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user";
  }
  // Making / recursively private first keeps the tmpfs from propagating back to the parent's mount
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
}

std::string apply(Fault fault, const std::string& home) {
  if (fault == Fault::READ_ONLY) {
    // The remount repeats size=4m, keeping the tmpfs at 4 MiB.
    if (::mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m") != 0) {
      return std::string("remount: ") + std::strerror(errno);
    }
    return "";
  }
  // Writes 64 KiB blocks until write stops taking them, then single bytes, so any room too small
  // for a block is used up as well.
  const int fd = ::open((home + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(65536, '\0');
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
  return "";
}

// The case under the fault, in a child; returns what went wrong ("" when all held).
std::string run_case(const Case& c, Fault fault, const std::string& home,
                     const std::string& outside) {
  // The pipe carries the child's problem text back; an empty read means every check held.
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t pid = ::fork();
  // The namespace and mount changes happen only in the child, so the test process keeps its own
  // mounts and home.
  if (pid == 0) {
    ::close(out[0]);
    std::string problem = enter_namespace(home);
    if (problem.empty()) {
      ::setenv("HOME", home.c_str(), 1);
      try {
        c.seed(home, outside);
        // The snapshot is taken after seeding and before the fault, so files the seed wrote are
        // part of what must stay unchanged.
        const auto before = snapshot(home);
        problem = apply(fault, home);
        // The error must contain the system's text for ENOSPC or EROFS, matching the fault.
        const std::string reason = std::strerror(fault == Fault::FULL ? ENOSPC : EROFS);
        if (problem.empty()) {
          try {
            c.save(home, outside);
            // A save that returns normally is itself a failure of the case.
            problem = "the save succeeded";
          } catch (const zelto::Error& e) {
            if (std::string(e.what()).find(reason) == std::string::npos) {
              problem = std::string("the error does not say why: ") + e.what();
            }
          }
        }
        // Any difference from the first snapshot fails the case, including a file the failed save
        // added, since a new path appears in the map.
        if (problem.empty() && snapshot(home) != before) problem = "a file changed";
        if (problem.empty() && c.after) problem = c.after(outside);
      } catch (const std::exception& e) {
        problem = std::string("unexpected: ") + e.what();
      }
    }
    (void)!::write(out[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string problem;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) problem.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Appended so that a child that was killed, and so sent no text, still does not read as a pass.
  if (!WIFEXITED(status)) problem += " (the child died)";
  return problem;
}

// One ALLOW rule, used for the policy saved by the seed and then fetched.
const nlohmann::json kRules = nlohmann::json::array(
    {{{"action", "ALLOW"}, {"category", "net_connect"}, {"pattern", "example.com"}}});

// Builds a change set that adds one blocking signature whose payload, description and message id
// come from id, so seeding with "a" and saving with "b" makes the save a real addition.
zc::SharedSignatureChanges shared_signature(const std::string& id) {
  zc::SharedSignatureChanges changes;
  zc::SharedSignature s;
  s.signature =
      zc::make_signature("payload " + id + "\n", "Killed task: " + id, "runtime_kill", 0.8);
  s.message_id = id;
  s.origin_node = "node1";
  s.weight = 0.5;
  s.received_at = 1000.0;
  s.blocking = true;
  changes.add.push_back(s);
  return changes;
}

zelto::supervision::RunStart run_start(const std::string& command) {
  zelto::supervision::RunStart start;
  start.command = command;
  return start;
}

zelto::supervision::RunEnd completed() {
  zelto::supervision::RunEnd end;
  end.ended = "completed";
  end.exit_status = 0;
  return end;
}

// Each case pairs a seed, a save that must fail under both faults, and an optional last check.
const Case kCases[] = {
    {"quarantine: a file into the vault",
     [](const std::string& home, const std::string& outside) {
       // The seed quarantines first.sh, so the vault exists before the fault; payload.sh holds
       // 20000 bytes of 'x' for the later check.
       zc::make_quarantine_manager(home + "/.zelto/quarantine")
           ->quarantine_file(outside + "/first.sh", "seeded");
       write_text(outside + "/payload.sh", std::string(20000, 'x'));
     },
     [](const std::string& home, const std::string& outside) {
       zc::make_quarantine_manager(home + "/.zelto/quarantine")
           ->quarantine_file(outside + "/payload.sh", "known threat");
     },
     [](const std::string& outside) -> std::string {
       // The file whose quarantine failed must still hold its 20000 bytes unchanged.
       return read_all(outside + "/payload.sh") == std::string(20000, 'x')
                  ? ""
                  : "the file to quarantine was lost";
     }},
    {"threat memory: signatures shared by the colony",
     [](const std::string& home, const std::string&) {
       fs::create_directories(home + "/.zelto/colony");  // the colony agent makes them
       zc::apply_shared_signatures(home + "/.zelto/threats.json",
                                   home + "/.zelto/colony/hints.json", shared_signature("a"));
     },
     [](const std::string& home, const std::string&) {
       zc::apply_shared_signatures(home + "/.zelto/threats.json",
                                   home + "/.zelto/colony/hints.json", shared_signature("b"));
     },
     nullptr},
    {"policy fetched from the colony",
     [](const std::string&, const std::string& outside) {
       // The policy is written under home, copied outside and removed, so during the failing save
       // its text comes only from outside.
       const std::string path = zelto::policy::save_policy_yaml("shared", kRules, "");
       write_text(outside + "/shared.yaml", read_all(path));
       fs::remove(path);
     },
     [](const std::string&, const std::string& outside) {
       zelto::policy::keep_fetched_policy("shared", read_all(outside + "/shared.yaml"), false);
     },
     nullptr},
    {"run record",
     [](const std::string&, const std::string&) {
       // A finished record already exists before the fault, so the failing save adds to a folder
       // that holds one.
       zelto::supervision::RunRecord::create(run_start("echo seeded"))->finish(completed());
     },
     [](const std::string&, const std::string&) {
       // Creating the record alone is the save that must fail.
       zelto::supervision::RunRecord::create(run_start("echo hello"));
     },
     nullptr},
};

class SaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelto-save-faults-XXXXXX";
    // Each test gets a fresh folder under /tmp, removed again in TearDown.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

}  // namespace

TEST_F(SaveFaults, EveryWriterFailsWithItsReasonAndChangesNoFile) {
  // n numbers a fresh home and outside folder for each case and fault, so none of the runs sees
  // another's files.
  int n = 0;
  for (const Case& c : kCases) {
    for (Fault fault : {Fault::FULL, Fault::READ_ONLY}) {
      SCOPED_TRACE(std::string(c.name) + (fault == Fault::FULL ? ", full" : ", read-only"));
      const std::string home = root_ + "/home" + std::to_string(n);
      const std::string outside = root_ + "/outside" + std::to_string(n++);
      fs::create_directories(home);
      fs::create_directories(outside);
      // Every outside folder gets first.sh, which the quarantine case's seed takes into the vault.
      write_text(outside + "/first.sh", "echo first\n");
      EXPECT_EQ(run_case(c, fault, home, outside), "");
    }
  }
}
