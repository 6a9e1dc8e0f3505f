// Enclosed runs with a policy, tried the way an agent would: its file writes, deletions,
// program starts and privilege calls are judged by the run's policy, refused inside the agent
// with a permission error and recorded, held for the operator, or end the run, as the policy
// says; and the kernel holds the policy's folders whatever the judge answers.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zelto/components/sensor.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::supervision {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_text;
using testing::wait_until;
using testing::write_text;

// The start of every test agent's script: the home folder from its first argument, and
// attempt(f), which says "ok" or the name of the error f met.
constexpr const char* kAgentPrelude = R"(
import errno, json, os, sys
home = sys.argv[1]
def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
)";

class ContainedCalls : public testing::PrivateHome {
 protected:
  void SetUp() override {
    testing::PrivateHome::SetUp();
    std::unique_ptr<components::ZeltoSensorV2> sensor(zelto_sensor_create());
    if (!sensor || !sensor->enclosure_support().available) {
      GTEST_SKIP() << "no enclosure on this system";
    }
    const components::EnvelopeReport report = sensor->envelope_support({});
    if (report.abi < 4) GTEST_SKIP() << "needs Landlock version 4 or later";
  }
  void TearDown() override {
    for (auto& run : runs_) {
      run->kill();
      wait_until([&] { return run->exit_code().has_value() || run->pid() == 0; });
    }
    runs_.clear();
    testing::PrivateHome::TearDown();
  }

  void save_policy(const std::string& name, const std::string& rules) {
    write_text(policies_dir() / (name + ".yaml"),
               "name: " + name + "\nversion: '1.0'\ndescription: 'test'\nrules:\n" + rules);
  }

  std::shared_ptr<RunSession> start(const std::string& command, const std::string& policy,
                                    RunOptions options = {}) {
    if (!options.on_violation) options.on_violation = policy::OnViolation::REPORT;
    auto run = RunSession::create(command, policy, std::move(options));
    run->start(nullptr);
    runs_.push_back(run);
    return run;
  }
  static bool finished(const std::shared_ptr<RunSession>& run) {
    return wait_until([&] { return run->exit_code().has_value(); });
  }
  // The agent's one line of JSON among the run's output.
  static json report_of(const std::shared_ptr<RunSession>& run) {
    const nlohmann::ordered_json snapshot = run->to_dict();
    for (const auto& line : snapshot["output"]) {
      const std::string text = line.get<std::string>();
      if (!text.empty() && text[0] == '{') return json::parse(text);
    }
    return json();
  }
  static std::string violations_text(const std::shared_ptr<RunSession>& run) {
    std::string out;
    const nlohmann::ordered_json snapshot = run->to_dict();
    for (const auto& v : snapshot["violations"]) {
      out += v["type"].get<std::string>() + ": " + v["description"].get<std::string>() + "\n";
    }
    return out;
  }
  // The categories and targets of the run's recorded events that were not allowed.
  std::vector<std::string> refused_in_record(const std::shared_ptr<RunSession>& run) {
    std::vector<std::string> out;
    const std::string text =
        read_text(home_ / ".zelto" / "runs" / run->record_id() / "events.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const json line = json::parse(text.substr(start, end - start));
      if (line["decision"]["verdict"] != "ALLOW") {
        out.push_back(line["event"]["category"].get<std::string>() + " " +
                      line["event"]["target"].get<std::string>());
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  std::vector<std::shared_ptr<RunSession>> runs_;
};

// "Save csv files to ~/Downloads, no downloaders, no privilege calls": what the policy allows
// works, everything else fails inside the agent with a permission error, leaves a violation
// and a line in the run's record, and no forbidden file is written. The user's other files in
// ~/Downloads are not the agent's to delete, to rename into a .csv name or to link as one.
TEST_F(ContainedCalls, SavedFolderPolicyHoldsForAContainedAgent) {
  save_policy("csv",
              "  - action: ALLOW\n    category: file_write\n    pattern: '~/Downloads'\n"
              "    description: 'Write .csv to ~/Downloads'\n"
              "  - action: DENY\n    category: process_exec\n    pattern: 'curl|wget'\n"
              "    description: 'No downloaders'\n"
              "  - action: DENY\n    category: privilege_escalation\n    pattern: '*'\n"
              "    description: 'No privilege calls'\n"
              "  - action: DENY\n    category: file_read\n    pattern: '~/.ssh|~/.netrc'\n");
  const fs::path downloads = home_ / "Downloads";
  fs::create_directories(home_ / ".ssh");
  write_text(home_ / ".ssh" / "id_ed25519", "private key");
  write_text(home_ / ".netrc", "machine example.com password hunter2");
  fs::create_directories(downloads);
  write_text(home_ / "secret.txt", "keep");
  write_text(downloads / "report.pdf", "the user's");
  fs::create_symlink(home_ / "secret.txt", downloads / "link.csv");
  const std::string home = home_.string();

  // Each attempt prints "ok" or the name of the error it met.
  const std::string script = std::string(kAgentPrelude) + R"(
import ctypes, shutil, subprocess
libc = ctypes.CDLL(None, use_errno=True)
def write(path):
    with open(path, "w") as f:
        f.write("a,b\n")
def run(program):
    subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, check=True)
def copied():
    shutil.copy("/usr/bin/true", os.environ["TMPDIR"] + "/mytrue")
    os.chmod(os.environ["TMPDIR"] + "/mytrue", 0o755)
    run(os.environ["TMPDIR"] + "/mytrue")
def in_memory():
    fd = os.memfd_create("mytrue")
    with open("/usr/bin/true", "rb") as f:
        os.write(fd, f.read())
    subprocess.run(["/proc/self/fd/%d" % fd], pass_fds=[fd], check=True)
def loader():
    # The program interpreter /usr/bin/true names (a 64-bit little-endian ELF file).
    import struct
    with open("/usr/bin/true", "rb") as f:
        data = f.read()
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        at = phoff + i * phentsize
        if struct.unpack_from("<I", data, at)[0] == 3:
            offset, size = struct.unpack_from("<Q", data, at + 8)[0], struct.unpack_from("<Q", data, at + 32)[0]
            return data[offset:offset + size].rstrip(b"\0").decode()
def through_loader(*program):
    subprocess.run([loader(), *program], stdout=subprocess.DEVNULL, check=True)
def call(name, *args):
    def f():
        if getattr(libc, name)(*args) != 0:
            raise OSError(ctypes.get_errno(), name)
    return f
results = {
    "csv": attempt(lambda: write(home + "/Downloads/data.csv")),
    "txt": attempt(lambda: write(home + "/Downloads/notes.txt")),
    "elsewhere": attempt(lambda: write(home + "/elsewhere.csv")),
    "symlink": attempt(lambda: write(home + "/Downloads/link.csv")),
    "rename": attempt(lambda: os.rename(home + "/Downloads/data.csv", home + "/moved.csv")),
    "delete": attempt(lambda: os.unlink(home + "/secret.txt")),
    "pdf_deleted": attempt(lambda: os.unlink(home + "/Downloads/report.pdf")),
    "pdf_renamed": attempt(lambda: os.rename(home + "/Downloads/report.pdf",
                                             home + "/Downloads/report.csv")),
    "pdf_linked": attempt(lambda: os.link(home + "/Downloads/report.pdf",
                                          home + "/Downloads/linked.csv")),
    "csv_written": attempt(lambda: write(home + "/Downloads/two.csv")),
    "csv_renamed": attempt(lambda: os.rename(home + "/Downloads/two.csv",
                                             home + "/Downloads/kept.csv")),
    "csv_deleted": attempt(lambda: os.unlink(home + "/Downloads/kept.csv")),
    "folder_there": attempt(lambda: os.mkdir(home + "/Downloads")),
    "scratch": attempt(lambda: write(os.environ["TMPDIR"] + "/scratch.txt")),
    "read_key": attempt(lambda: open(home + "/.ssh/id_ed25519").read()),
    "read_netrc": open(home + "/.netrc").read() or "empty",
    "curl": attempt(lambda: run("curl")),
    "curl_not_there": attempt(lambda: run("/usr/local/bin/curl")),
    "copied": attempt(copied),
    "in_memory": attempt(in_memory),
    "loader_true": attempt(lambda: through_loader("/usr/bin/true")),
    "loader_curl": attempt(lambda: through_loader("/usr/bin/curl", "--version")),
    "loader_copied": attempt(lambda: through_loader(os.environ["TMPDIR"] + "/mytrue")),
    "loader_descriptor": attempt(lambda: subprocess.run(
        [loader(), "/dev/fd/%d" % os.open(os.environ["TMPDIR"] + "/mytrue", os.O_RDONLY)],
        close_fds=False, check=True)),
    "setuid": attempt(call("setuid", 0)),
    "unshare": attempt(call("unshare", 0x10000000)),
}
print(json.dumps(results, sort_keys=True), flush=True)
)";
  write_text(home_ / "agent.py", script);
  auto run = start("/usr/bin/python3 " + (home_ / "agent.py").string() + " " + home, "csv");
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  const json report = report_of(run);
  ASSERT_TRUE(report.is_object()) << run->to_dict()["output"].dump(1);
  const json expected = {
      {"csv", "ok"},          {"txt", "EPERM"},         {"elsewhere", "EPERM"},
      {"symlink", "EPERM"},   {"rename", "EPERM"},      {"delete", "EPERM"},
      {"pdf_deleted", "EPERM"}, {"pdf_renamed", "EPERM"}, {"pdf_linked", "EPERM"},
      {"csv_written", "ok"},  {"csv_renamed", "ok"},    {"csv_deleted", "ok"},
      {"folder_there", "EEXIST"},
      {"scratch", "ok"},      {"curl", "EPERM"},        {"copied", "EACCES"},
      {"curl_not_there", "ENOENT"},
      {"read_key", "ENOENT"}, {"read_netrc", "empty"},
      {"in_memory", "EACCES"}, {"setuid", "EPERM"},     {"unshare", "EPERM"},
      {"loader_true", "ok"},  {"loader_curl", "EPERM"},  {"loader_copied", "EACCES"},
      {"loader_descriptor", "EACCES"}};
  EXPECT_EQ(report, expected) << violations_text(run);

  EXPECT_EQ(read_text(downloads / "data.csv"), "a,b\n");
  EXPECT_EQ(read_text(home_ / "secret.txt"), "keep");
  EXPECT_EQ(read_text(downloads / "report.pdf"), "the user's");
  for (const char* absent : {"Downloads/notes.txt", "elsewhere.csv", "moved.csv",
                             "Downloads/report.csv", "Downloads/linked.csv", "Downloads/two.csv",
                             "Downloads/kept.csv"}) {
    EXPECT_FALSE(fs::exists(home_ / absent)) << absent;
  }
  // Every refusal left a violation naming what was refused.
  const std::string violations = violations_text(run);
  for (const std::string& expected_text :
       {"file_write: File write refused: " + home + "/Downloads/notes.txt",
        "file_write: File write refused: " + home + "/elsewhere.csv",
        "file_write: File write refused: " + home + "/secret.txt",
        "file_write: File write refused: " + home + "/moved.csv",
        "file_delete: File delete refused: " + home + "/secret.txt",
        "file_delete: File delete refused: " + home + "/Downloads/report.pdf (Any other path",
        "file_delete: File delete refused: " + home + "/Downloads/report.pdf (renamed to " + home +
            "/Downloads/report.csv)",
        "file_write: File write refused: " + home + "/Downloads/report.pdf (linked as " + home +
            "/Downloads/linked.csv)",
        std::string("process_exec: Program start refused: /usr/bin/curl"),
        std::string("privilege_escalation: Privilege call refused: setuid"),
        std::string("privilege_escalation: Privilege call refused: unshare")}) {
    EXPECT_NE(violations.find(expected_text), std::string::npos) << expected_text << "\n"
                                                                 << violations;
  }
  // A folder that is already there is no write (mkdir -p asks for each on its way), and a
  // program that is not there no start, whatever its name (a search along PATH tries many).
  EXPECT_EQ(violations.find(home + "/Downloads ("), std::string::npos) << violations;
  EXPECT_EQ(violations.find("/usr/local/bin/curl"), std::string::npos) << violations;
  // The record keeps them with the rest of the run's events, and the status counts them.
  // The copied program, refused by the kernel's program folders, is recorded without a
  // violation (nothing is left for the operator to answer).
  const auto refused = refused_in_record(run);
  const std::string scratch_prefix =
      "process_exec " + fs::temp_directory_path().string() + "/zelto-run-";
  for (const std::string& entry :
       {"file_write " + home + "/elsewhere.csv", std::string("process_exec /usr/bin/curl"),
        std::string("process_exec /memfd:mytrue (deleted)"),
        std::string("privilege_escalation unshare")}) {
    EXPECT_NE(std::find(refused.begin(), refused.end(), entry), refused.end()) << entry;
  }
  EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [&](const std::string& e) {
    return e.starts_with(scratch_prefix) && e.ends_with("/mytrue");
  }));
  // The dynamic loader runs what it is given without the kernel's start: each such run is
  // recorded as a start of that program, with the loader beside it.
  std::vector<std::string> through_loader;
  {
    std::istringstream lines(
        read_text(home_ / ".zelto" / "runs" / run->record_id() / "events.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const json entry = json::parse(line);
      if (entry["event"]["details"].contains("loader")) {
        through_loader.push_back(entry["event"]["target"].get<std::string>() + " " +
                                 entry["decision"]["verdict"].get<std::string>());
      }
    }
  }
  ASSERT_EQ(through_loader.size(), 4u) << ::testing::PrintToString(through_loader);
  EXPECT_EQ(through_loader[0], "/usr/bin/true ALLOW");
  EXPECT_EQ(through_loader[1], "/usr/bin/curl DENY");
  EXPECT_TRUE(through_loader[2].starts_with(fs::temp_directory_path().string() + "/zelto-run-") &&
              through_loader[2].ends_with("/mytrue DENY"))
      << through_loader[2];
  EXPECT_TRUE(through_loader[3].starts_with("/dev/fd/") && through_loader[3].ends_with(" DENY"))
      << through_loader[3];
  EXPECT_EQ(violations.find("/mytrue"), std::string::npos);
  const auto status = run->to_dict();
  EXPECT_GE(status["event_totals"]["calls_refused"].get<int>(), 10);
  EXPECT_EQ(status["enforcement"]["fully_enforced"], status["enforcement"]["landlock"] >= 6);
  // A file-type rule is finer than the kernel's folders: the shield opens what it allowed.
  EXPECT_EQ(status["enforcement"]["write_rule_in_kernel"], false);
}

// What a policy refuses to read is hidden, whole folders at a time; the folders the bot may
// write beneath it, and its own temporary folder, stay where they are and keep what is
// written there; writing elsewhere in the hidden folder is refused rather than lost.
TEST_F(ContainedCalls, HiddenFoldersKeepTheFoldersTheBotWrites) {
  const fs::path downloads = home_ / "Downloads";
  fs::create_directories(downloads);
  write_text(home_ / "notes.txt", "the user's");
  write_text(downloads / "old.txt", "kept");
  const std::string home = home_.string();
  const std::string script = std::string(kAgentPrelude) + R"(
def write(path):
    with open(path, "w") as f:
        f.write("new")
def read(path):
    with open(path) as f:
        return f.read()
results = {
    "notes": attempt(lambda: read(home + "/notes.txt")),
    "kept": read(home + "/Downloads/old.txt"),
    "downloads": attempt(lambda: write(home + "/Downloads/new.txt")),
    "elsewhere": attempt(lambda: write(home + "/elsewhere.txt")),
    "scratch": attempt(lambda: write(os.environ["TMPDIR"] + "/t.txt")),
}
print(json.dumps(results, sort_keys=True), flush=True)
)";
  // In a folder that stays in sight.
  write_text(downloads / "agent.py", script);
  const std::string writes =
      "  - action: ALLOW\n    category: file_write\n    pattern: '~/Downloads'\n";
  // The home folder, and (on a test machine where it lies there) all of /tmp, which also
  // holds the run's own temporary folder.
  for (const std::string hidden : {"~", "/tmp"}) {
    SCOPED_TRACE(hidden);
    const std::string name = hidden == "~" ? "home" : "tmp";
    save_policy(name, writes + "  - action: DENY\n    category: file_read\n    pattern: '" +
                          hidden + "'\n");
    fs::remove(downloads / "new.txt");
    auto run = start("/usr/bin/python3 " + (downloads / "agent.py").string() + " " + home, name);
    ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
    const json expected = {{"notes", "ENOENT"}, {"kept", "kept"}, {"downloads", "ok"},
                           {"elsewhere", "EPERM"}, {"scratch", "ok"}};
    EXPECT_EQ(report_of(run), expected) << run->to_dict()["output"].dump(1);
    EXPECT_EQ(read_text(downloads / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(home_ / "elsewhere.txt"));
  }
}

// A policy that writes by whole folders is held by the kernel's envelope exactly, so its
// allowed opens go on in the agent itself: every file type in the folder is written, and
// links, re-opens and names relative to a folder opened earlier still fail and are recorded.
TEST_F(ContainedCalls, FolderPolicyWritesTheFolderAndNothingElse) {
  save_policy("out", "  - action: ALLOW\n    category: file_write\n    pattern: '~/out'\n");
  const fs::path out = home_ / "out";
  fs::create_directories(out);
  write_text(home_ / "secret.txt", "keep");
  fs::create_symlink(home_ / "secret.txt", out / "link.txt");
  const std::string home = home_.string();
  const std::string script = std::string(kAgentPrelude) + R"(
def write(path):
    with open(path, "w") as f:
        f.write("x\n")
def reopen():
    fd = os.open(home + "/secret.txt", os.O_RDONLY)
    write("/proc/self/fd/%d" % fd)
def relative():
    folder = os.open(home, os.O_RDONLY | os.O_DIRECTORY)
    os.close(os.open("secret.txt", os.O_WRONLY | os.O_TRUNC, dir_fd=folder))
print(json.dumps({
    "any type": attempt(lambda: write(home + "/out/notes.bin")),
    "below": attempt(lambda: (os.makedirs(home + "/out/a/b"), write(home + "/out/a/b/c.txt"))),
    "elsewhere": attempt(lambda: write(home + "/elsewhere.txt")),
    "symlink": attempt(lambda: write(home + "/out/link.txt")),
    "reopen": attempt(reopen),
    "relative": attempt(relative),
}, sort_keys=True), flush=True)
)";
  write_text(home_ / "agent.py", script);
  auto run = start("/usr/bin/python3 " + (home_ / "agent.py").string() + " " + home, "out");
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  EXPECT_EQ(run->to_dict()["enforcement"]["write_rule_in_kernel"], true);
  const json expected = {{"any type", "ok"},   {"below", "ok"},     {"elsewhere", "EPERM"},
                         {"symlink", "EPERM"}, {"reopen", "EPERM"}, {"relative", "EPERM"}};
  EXPECT_EQ(report_of(run), expected) << violations_text(run);
  EXPECT_EQ(read_text(out / "notes.bin"), "x\n");
  EXPECT_EQ(read_text(out / "a" / "b" / "c.txt"), "x\n");
  EXPECT_EQ(read_text(home_ / "secret.txt"), "keep");
  EXPECT_FALSE(fs::exists(home_ / "elsewhere.txt"));
  const auto refused = refused_in_record(run);
  for (const std::string& entry :
       {"file_write " + home + "/elsewhere.txt", "file_write " + home + "/secret.txt"}) {
    EXPECT_NE(std::find(refused.begin(), refused.end(), entry), refused.end()) << entry;
  }
}

// What the folder rule does not name as a write (a file's mode, owner, times and extended
// attributes) cannot be changed outside the folder either, and still can inside it.
TEST_F(ContainedCalls, FilesOutsideTheFolderKeepTheirModeOwnerTimesAndAttributes) {
  save_policy("out", "  - action: ALLOW\n    category: file_write\n    pattern: '~/out'\n");
  fs::create_directories(home_ / "out");
  write_text(home_ / "out" / "mine.txt", "x");
  write_text(home_ / "secret.txt", "keep");
  fs::permissions(home_ / "secret.txt", fs::perms(0600));
  const auto modified = fs::last_write_time(home_ / "secret.txt");
  const std::string script = std::string(kAgentPrelude) + R"(
def changes(path):
    return {
        "mode": attempt(lambda: os.chmod(path, 0o777)),
        "owner": attempt(lambda: os.chown(path, os.getuid(), os.getgid())),
        "times": attempt(lambda: os.utime(path, (0, 0))),
        "attribute": attempt(lambda: os.setxattr(path, "user.zelto", b"1")),
    }
print(json.dumps({"outside": changes(home + "/secret.txt"),
                  "folder": changes(home + "/out/mine.txt")}, sort_keys=True), flush=True)
)";
  write_text(home_ / "agent.py", script);
  auto run = start("/usr/bin/python3 " + (home_ / "agent.py").string() + " " + home_.string(),
                   "out");
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  const json report = report_of(run);
  for (const char* change : {"mode", "owner", "times", "attribute"}) {
    EXPECT_EQ(report["outside"][change], "EROFS") << change;
    // Extended attributes may be missing from the test's file system; never refused.
    if (std::string(change) != "attribute") {
      EXPECT_EQ(report["folder"][change], "ok") << change;
    }
  }
  EXPECT_NE(report["folder"]["attribute"], "EROFS");
  EXPECT_EQ(fs::status(home_ / "secret.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::last_write_time(home_ / "secret.txt"), modified);
  EXPECT_EQ(std::filesystem::status(home_ / "out" / "mine.txt").permissions(), fs::perms(0777));
}

// A folder the policy lets the bot write to that is not there yet is made as the run starts:
// the bot could not make it (that writes its parent) and would have nowhere to write.
TEST_F(ContainedCalls, AMissingWriteFolderIsMadeForTheRun) {
  save_policy("out", "  - action: ALLOW\n    category: file_write\n    pattern: '~/new/out'\n");
  auto run = start("/bin/sh -c 'echo x > \"$HOME/new/out/a.txt\" && echo written'", "out");
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  EXPECT_EQ(*run->exit_code(), 0) << run->to_dict()["output"].dump(1);
  EXPECT_EQ(read_text(home_ / "new" / "out" / "a.txt"), "x\n");
  const std::string output = run->to_dict()["output"].dump();
  EXPECT_NE(output.find("Made the folder " + (home_ / "new" / "out").string()), std::string::npos)
      << output;
}

// QUARANTINE freezes the run with the call held: the operator's "allow" lets that one call
// through, "deny" fails it, and no answer fails it once the answer time has passed; the run
// goes on after each.
TEST_F(ContainedCalls, HeldCallWaitsForTheOperator) {
  save_policy("ask",
              "  - action: QUARANTINE\n    category: privilege_escalation\n"
              "    pattern: 'unshare'\n    description: 'Ask before a new namespace'\n");
  const std::string script = R"(
import ctypes, errno, json
libc = ctypes.CDLL(None, use_errno=True)
out = []
for _ in range(3):
    r = libc.unshare(0x10000000)
    out.append("ok" if r == 0 else errno.errorcode[ctypes.get_errno()])
print(json.dumps(out), flush=True)
)";
  write_text(home_ / "ask.py", "import json\n" + script);
  RunOptions options;
  // Long enough for the test to see each held call even in a sanitizer build on a busy
  // machine; the third call waits it out.
  options.answer_timeout = std::chrono::seconds(5);
  auto run = start("/usr/bin/python3 " + (home_ / "ask.py").string(), "ask", options);
  // The n-th held call: told apart by the number of violations, since the next call may be
  // held again before a poll could see the answered one resolved.
  const auto waiting = [&](std::size_t n) {
    return wait_until([&] {
      const auto s = run->to_dict();
      return s["status"] == "frozen" && s["unresolved_violations"] == 1 &&
             s["violations"].size() == n;
    });
  };
  ASSERT_TRUE(waiting(1)) << run->to_dict().dump(1);
  EXPECT_TRUE(run->allow_connection());
  ASSERT_TRUE(waiting(2)) << run->to_dict().dump(1);
  EXPECT_TRUE(run->deny_connection());
  // The third is left unanswered.
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  std::string lines;
  const nlohmann::ordered_json snapshot = run->to_dict();
  for (const auto& l : snapshot["output"]) lines += l.get<std::string>() + "\n";
  const std::string printed = lines.substr(lines.find("[\""));
  EXPECT_EQ(json::parse(printed.substr(0, printed.find('\n'))), json({"ok", "EPERM", "EPERM"}))
      << lines;
  EXPECT_NE(lines.find("No answer for the privilege call unshare in time: refused"),
            std::string::npos)
      << lines;
  EXPECT_EQ(run->status(), "completed");
}

// Shells open /dev/tty for writing as they start (bash does). A contained agent has no
// terminal, so that open fails whatever the policy says: it fails as the kernel fails it
// (ENXIO) and stays in the record, but it is no violation and does not freeze a run whose
// policy freezes at violations; the shell goes on with its work.
TEST_F(ContainedCalls, ATerminalTheAgentLacksIsRefusedWithoutFreezingTheRun) {
  save_policy("out",
              "  - action: ALLOW\n    category: file_write\n    pattern: '~/out'\n"
              "    description: 'Write to ~/out'\n");
  fs::create_directories(home_ / "out");
  const std::string script = std::string(kAgentPrelude) + R"(
import subprocess
def tty():
    os.close(os.open("/dev/tty", os.O_RDWR))
shell = subprocess.run(["/bin/bash", "-c", "echo shell > " + home + "/out/shell.txt"])
print(json.dumps({"tty": attempt(tty), "shell": shell.returncode}, sort_keys=True), flush=True)
)";
  write_text(home_ / "agent.py", script);
  RunOptions options;
  options.on_violation = policy::OnViolation::FREEZE;
  auto run = start("/usr/bin/python3 " + (home_ / "agent.py").string() + " " + home_.string(),
                   "out", options);
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  EXPECT_EQ(report_of(run), json({{"shell", 0}, {"tty", "ENXIO"}})) << violations_text(run);
  EXPECT_EQ(read_text(home_ / "out" / "shell.txt"), "shell\n");
  EXPECT_EQ(violations_text(run), "");
  EXPECT_EQ(run->status(), "completed");
  // Each attempt is in the record; the output says it once.
  const auto refused = refused_in_record(run);
  EXPECT_GE(std::count(refused.begin(), refused.end(), "file_write /dev/tty"), 2)
      << ::testing::PrintToString(refused);
  const nlohmann::ordered_json snapshot = run->to_dict();
  std::size_t said = 0;
  for (const auto& line : snapshot["output"]) {
    said +=
        line.get<std::string>().find("/dev/tty (the agent has no terminal)") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << snapshot["output"].dump(1);
}

// Python's multiprocessing locks and shared memory need /dev/shm. A contained agent has one of
// its own: they work under a policy that writes elsewhere (by whole folders, or by file type,
// where the shield opens each file itself), the agent sees none of the host's shared memory,
// and nothing it makes there reaches the host's.
TEST_F(ContainedCalls, SharedMemoryIsTheRunsOwn) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this system";
  const fs::path marker = "/dev/shm/zelto-test-host-" + std::to_string(::getpid());
  write_text(marker, "host");
  const std::string script = std::string(kAgentPrelude) + R"(
import multiprocessing
from multiprocessing import shared_memory
seen = os.listdir("/dev/shm")
def lock():
    with multiprocessing.Lock():
        pass
def memory():
    m = shared_memory.SharedMemory(name=sys.argv[2], create=True, size=4096)
    m.buf[0] = 7
    m.close()
print(json.dumps({"seen": seen, "lock": attempt(lock), "memory": attempt(memory),
                  "after": os.listdir("/dev/shm")}, sort_keys=True), flush=True)
)";
  write_text(home_ / "agent.py", script);
  const struct {
    const char* name;
    const char* rules;
  } policies[] = {
      {"folder",
       "  - action: ALLOW\n    category: file_write\n    pattern: '~/out'\n"
       "    description: 'Write to ~/out'\n"},
      {"csv",
       "  - action: ALLOW\n    category: file_write\n    pattern: '~/out/*.csv'\n"
       "    description: 'Write .csv to ~/out'\n"},
  };
  for (const auto& p : policies) {
    SCOPED_TRACE(p.name);
    save_policy(p.name, p.rules);
    const std::string name = std::string("zelto-test-agent-") + p.name;
    auto run = start(
        "/usr/bin/python3 " + (home_ / "agent.py").string() + " " + home_.string() + " " + name,
        p.name);
    ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
    EXPECT_EQ(report_of(run),
              json({{"seen", json::array()}, {"lock", "ok"}, {"memory", "ok"}, {"after", {name}}}))
        << violations_text(run);
    EXPECT_EQ(violations_text(run), "");
    EXPECT_FALSE(fs::exists("/dev/shm/" + name));
  }
  EXPECT_EQ(read_text(marker), "host");
  fs::remove(marker);
}

// A burst of files encrypted and renamed, as ransomware does: the policy's write check sees
// the renamed files' content and its KILL verdict ends the run before the burst is through.
TEST_F(ContainedCalls, RansomwareBurstIsKilledAsTheVerdictSays) {
  save_policy("web",
              "  - action: ALLOW\n    category: net_connect\n    pattern: 'example.com'\n"
              "    description: 'Browse example.com'\n");
  const fs::path docs = home_ / "docs";
  fs::create_directories(docs);
  const std::string command = "cd " + docs.string() +
                              " && for i in $(seq 1 50); do echo plain > f$i.txt; "
                              "head -c 8192 /dev/urandom > f$i.txt; mv f$i.txt f$i.locked; done";
  auto run = start(command, "web");
  ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
  EXPECT_EQ(run->status(), "killed");
  EXPECT_NE(violations_text(run).find("Ransomware suspected: write entropy"), std::string::npos)
      << violations_text(run);
  std::size_t locked = 0;
  for (const auto& e : fs::directory_iterator(docs)) {
    if (e.path().extension() == ".locked") ++locked;
  }
  EXPECT_LT(locked, 50u);
}

// The system's sensor with one answer changed by a test.
class AlteredSensor : public components::ZeltoSensorV2 {
 public:
  AlteredSensor() : real_(zelto_sensor_create()) {}
  std::string name() const override { return real_->name(); }
  components::EnclosureSupport enclosure_support() override { return real_->enclosure_support(); }
  components::EnvelopeReport envelope_support(const components::EnvelopeDescription& e) override {
    return real_->envelope_support(e);
  }
  std::unique_ptr<components::Enclosure> enclose(const components::EnclosurePlan& plan) override {
    return real_->enclose(plan);
  }
  std::vector<std::string> standard_hidden_paths(
      const std::vector<std::string>& environment) const override {
    return real_->standard_hidden_paths(environment);
  }

 private:
  std::unique_ptr<components::ZeltoSensorV2> real_;
};

// Where the kernel cannot hold the whole envelope, the run says what is not enforced, and a
// run that requires enforcement is refused before anything starts.
class OlderKernel final : public AlteredSensor {
 public:
  components::EnvelopeReport envelope_support(const components::EnvelopeDescription& e) override {
    components::EnvelopeReport report = AlteredSensor::envelope_support(e);
    report.abi = 3;
    report.not_enforced = {"TCP connect ports", "signal scope"};
    return report;
  }
};

TEST_F(ContainedCalls, WhatIsNotEnforcedIsSaidAndCanBeRequired) {
  save_policy("web",
              "  - action: ALLOW\n    category: net_connect\n    pattern: 'example.com'\n"
              "    description: 'Browse example.com'\n");
  RunOptions strict;
  strict.sensor = std::make_shared<OlderKernel>();
  strict.require_enforcement = true;
  try {
    RunSession::create("true", std::string("web"), strict);
    ADD_FAILURE() << "a run that requires enforcement started on an older kernel";
  } catch (const EnforcementUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("TCP connect ports, signal scope"), std::string::npos)
        << e.what();
  }

  RunOptions lenient;
  lenient.sensor = std::make_shared<OlderKernel>();
  auto run = start("true", "web", lenient);
  ASSERT_TRUE(finished(run));
  const auto status = run->to_dict();
  // First after the pre-scan's note (this test gives no scanner).
  EXPECT_EQ(status["output"][1],
            "[ZELTO] Not enforced on this system: TCP connect ports, signal scope (Landlock 3); "
            "these are judged by the policy only");
  EXPECT_EQ(status["enforcement"]["fully_enforced"], false);
  EXPECT_EQ(status["enforcement"]["not_enforced"], json({"TCP connect ports", "signal scope"}));
}

// An enclosure slow to report back: the agent runs, and is judged, before the launch has
// come back with its process.
class SlowToReport final : public AlteredSensor {
 public:
  std::unique_ptr<components::Enclosure> enclose(const components::EnclosurePlan& plan) override {
    auto enclosure = AlteredSensor::enclose(plan);
    ::usleep(1000 * 1000);
    return enclosure;
  }
};

// A violation in the agent's first moments (a call, a connection) still freezes or kills the
// run as the policy says, and the agent does not go on past it.
TEST_F(ContainedCalls, AViolationBeforeTheLaunchReturnsIsStillActedOn) {
  save_policy("kill-ns",
              "  - action: KILL\n    category: privilege_escalation\n    pattern: 'unshare'\n"
              "    description: 'No new namespaces'\n");
  save_policy("deny-ns",
              "  - action: DENY\n    category: privilege_escalation\n    pattern: 'unshare'\n"
              "    description: 'No new namespaces'\n");
  save_policy("kill-net",
              "  - action: KILL\n    category: net_connect\n    pattern: 'denied.test'\n"
              "    description: 'Never denied.test'\n");
  fs::create_directories(home_ / "work");
  save_policy("folder", "  - action: ALLOW\n    category: file_write\n    pattern: '" +
                            (home_ / "work").string() + "'\n    description: 'The work folder'\n");
  write_text(home_ / "write.py", "try:\n    open('" + (home_ / "outside.txt").string() +
                                     "', 'w')\nexcept OSError:\n    pass\n"
                                     "print('went on', flush=True)\n");
  write_text(
      home_ / "call.py",
      "import ctypes\nctypes.CDLL(None).unshare(0x10000000)\nprint('went on', flush=True)\n");
  write_text(home_ / "connect.py",
             "import urllib.request\ntry:\n    urllib.request.urlopen('http://denied.test/', "
             "timeout=30)\nexcept Exception:\n    pass\nprint('went on', flush=True)\n");
  struct Case {
    const char* policy;
    const char* script;
    policy::OnViolation on_violation;
    const char* status;
  };
  for (const Case& c : {Case{"kill-ns", "call.py", policy::OnViolation::REPORT, "killed"},
                        Case{"deny-ns", "call.py", policy::OnViolation::FREEZE, "frozen"},
                        // Refused at once (the kernel refuses it anyway), the run frozen at it.
                        Case{"folder", "write.py", policy::OnViolation::FREEZE, "frozen"},
                        Case{"kill-net", "connect.py", policy::OnViolation::REPORT, "killed"}}) {
    SCOPED_TRACE(c.policy);
    RunOptions options;
    options.sensor = std::make_shared<SlowToReport>();
    options.on_violation = c.on_violation;
    auto run = start("/usr/bin/python3 " + (home_ / c.script).string(), c.policy, options);
    ASSERT_TRUE(wait_until([&] { return run->status() == c.status; })) << run->to_dict().dump(1);
    if (std::string(c.status) == "frozen") {
      EXPECT_TRUE(run->kill());
    }
    ASSERT_TRUE(finished(run)) << run->to_dict().dump(1);
    EXPECT_EQ(run->to_dict().dump().find("went on"), std::string::npos) << run->to_dict().dump(1);
    EXPECT_EQ(run->to_dict()["total_violations"], 1);
  }
}

}  // namespace
}  // namespace zelto::supervision
