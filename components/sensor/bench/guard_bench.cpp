// What the guard costs an agent, side by side with the same work unguarded in one run:
// extracting a tar of 5,000 files (one judged open per file) and 2,000 starts of /bin/true from
// a shell (one judged exec each). The guarded side runs under the Landlock envelope and the
// seccomp filter, judged by a judge that allows the work. The tar runs twice: under a rule
// the envelope holds exactly (a folder: each allowed open goes on in the agent), and under a
// finer one (each open performed by the supervisor on the envelope's thread).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/guard/landlock_envelope.hpp"
#include "../src/guard/syscall_filter.hpp"
#include "../src/guard/syscall_guard.hpp"
#include "../src/guard/tracee.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace zc = zelto::components;
namespace guard = zelto::components::guard;

constexpr int kFiles = 5000;
constexpr int kStarts = 2000;

class AllowUnder : public zc::SyscallJudge {
 public:
  // `exact`: the folder is the whole rule, as the envelope holds it.
  AllowUnder(std::string folder, bool exact) : folder_(std::move(folder)), exact_(exact) {}
  zc::SyscallVerdict judge(const zc::SyscallEvent& e, zc::HoldTicket) override {
    if (e.category == zc::SyscallCategory::process_exec) {
      return guard::path_within(e.path, "/usr") ? zc::SyscallVerdict::allow()
                                                : zc::SyscallVerdict::deny();
    }
    if (!guard::path_within(e.path, folder_) && e.path != "/dev/null") {
      return zc::SyscallVerdict::deny();
    }
    return exact_ ? zc::SyscallVerdict::allow_within_envelope() : zc::SyscallVerdict::allow();
  }
  void refused(const zc::SyscallEvent&, int, const std::string&) override {}

 private:
  std::string folder_;
  bool exact_;
};

// The filter sends every sendmsg() to the guard, which needs the listener first: the child
// names its listener, and the parent takes it from the child.
void pass_fd(int socket, int fd) {
  (void)!::write(socket, &fd, sizeof fd);
}

int take_fd(int socket, pid_t child) {
  int number = -1;
  if (::read(socket, &number, sizeof number) != sizeof number) return -1;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (process < 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
  ::close(process);
  return fd;
}

// Runs `argv`, guarded when `envelope` is given (its first write path the judge's folder rule,
// `exact` or finer); returns the seconds it took and adds the guard's judged calls to `judged`.
double run(const std::vector<std::string>& argv, const zc::EnvelopeDescription* envelope,
           std::uint64_t& judged, bool& failed, bool exact = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  if (envelope == nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  guard::LandlockEnvelope rules(*envelope);
  const auto program = guard::compile_guard_filter();
  int channel[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (guard::LandlockEnvelope::restrict_calling_thread(rules.fd()) != 0) _exit(90);
    const auto installed = guard::install_guard_filter(program.data(), program.size());
    if (installed.listener < 0) _exit(91);
    pass_fd(channel[1], installed.listener);
    char go = 0;
    if (::read(channel[1], &go, 1) != 1) _exit(92);
    ::close(installed.listener);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(channel[1]);
  guard::GuardOptions options;
  options.listener = take_fd(channel[0], pid);
  options.ruleset_fd = rules.fd();
  options.killable_wait = true;
  options.write_paths = envelope->write_paths;
  AllowUnder judge(envelope->write_paths.front(), exact);
  {
    guard::SyscallGuard watching(options, judge);
    (void)!::write(channel[0], "g", 1);
    int status = 0;
    // Only this thread's own child: the guard's thread traces some of the agent's processes
    // for a moment, and their trace stops must stay its own.
    ::waitpid(pid, &status, __WNOTHREAD);
    failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    judged += watching.figures().notified;
  }
  ::close(channel[0]);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Scratch {
  fs::path root;
  Scratch() {
    char pattern[] = "/tmp/zelto-guard-bench-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(root); }
};

void tar_extract(benchmark::State& state, bool exact) {
  Scratch scratch;
  const fs::path source = scratch.root / "source";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = source / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  const std::string archive = (scratch.root / "files.tar").string();
  std::uint64_t judged = 0;
  bool failed = false;
  run({"/usr/bin/tar", "-cf", archive, "-C", source.string(), "."}, nullptr, judged, failed);
  double plain = 0, guarded = 0;
  judged = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path out_plain = scratch.root / ("plain" + std::to_string(round));
    const fs::path out_guarded = scratch.root / ("guarded" + std::to_string(round++));
    fs::create_directories(out_plain);
    fs::create_directories(out_guarded);
    zc::EnvelopeDescription envelope;
    envelope.write_paths = {out_guarded.string(), "/dev/null"};
    envelope.exec_paths = {"/usr"};
    plain +=
        run({"/usr/bin/tar", "-xf", archive, "-C", out_plain.string()}, nullptr, judged, failed);
    guarded += run({"/usr/bin/tar", "-xf", archive, "-C", out_guarded.string()}, &envelope, judged,
                   failed, exact);
    if (failed) {
      state.SkipWithError("tar failed");
      return;
    }
    state.SetIterationTime(guarded / round);
  }
  state.counters["plain_s"] = plain / round;
  state.counters["guarded_s"] = guarded / round;
  state.counters["ratio"] = guarded / plain;
  state.counters["extra_us_per_file"] = (guarded - plain) / round / kFiles * 1e6;
  state.counters["judged_per_s"] = static_cast<double>(judged) / guarded;
}
void TarExtract5000Files(benchmark::State& state) {
  tar_extract(state, true);
}
BENCHMARK(TarExtract5000Files)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void TarExtract5000FilesPerformed(benchmark::State& state) {
  tar_extract(state, false);
}
BENCHMARK(TarExtract5000FilesPerformed)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void ShellStarts2000True(benchmark::State& state) {
  Scratch scratch;
  const std::string loop =
      "i=0; while [ $i -lt " + std::to_string(kStarts) + " ]; do /bin/true; i=$((i+1)); done";
  double plain = 0, guarded = 0;
  std::uint64_t judged = 0;
  bool failed = false;
  int round = 0;
  zc::EnvelopeDescription envelope;
  envelope.write_paths = {scratch.root.string(), "/dev/null"};
  envelope.exec_paths = {"/usr"};
  for (auto _ : state) {
    ++round;
    plain += run({"/bin/sh", "-c", loop}, nullptr, judged, failed);
    guarded += run({"/bin/sh", "-c", loop}, &envelope, judged, failed);
    if (failed) {
      state.SkipWithError("the shell loop failed");
      return;
    }
    state.SetIterationTime(guarded / round);
  }
  state.counters["plain_s"] = plain / round;
  state.counters["guarded_s"] = guarded / round;
  state.counters["ratio"] = guarded / plain;
  state.counters["extra_us_per_start"] = (guarded - plain) / round / kStarts * 1e6;
  state.counters["judged_per_s"] = static_cast<double>(judged) / guarded;
}
BENCHMARK(ShellStarts2000True)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
