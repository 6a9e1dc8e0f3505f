// The cost of containment as a user meets it: the same work run plainly (/bin/sh -c, no
// enclosure) and as a supervised run in the enclosure under a saved policy, whose program
// starts and file writes all go through the guard, the run's judge and its record.
//   - extracting a 5,000-file tar (each file a judged write-open; the policy writes by a whole
//     folder, so the kernel's envelope holds its rule and the open goes on in the agent);
//   - 2,000 starts of /bin/true from a shell loop (each a judged program start).
// The contained figure includes making the enclosure (a few milliseconds). Counters: both
// times, their ratio, the extra time per file or start, and the judged calls per second.
//
//   build/bin/zelto_contained_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kFiles = 5000;
constexpr int kStarts = 2000;

class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/zelto-contained-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    // Writes limited to the bench's folder, so the kernel's envelope holds folders as well.
    zelto::policy::save_policy_yaml("bench", nlohmann::json::parse(R"([
        {"action": "ALLOW", "category": "net_connect", "pattern": "example.com"},
        {"action": "ALLOW", "category": "file_write", "pattern": ")" +
                                                                   dir_.string() + R"("},
        {"action": "DENY", "category": "process_exec", "pattern": "curl|wget"}])"));
  }
  ~BenchHome() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Seconds `command` takes under /bin/sh -c, uncontained; negative when it failed.
double plain_seconds(const std::string& command) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

// Seconds `command` takes as a contained, supervised run; `calls` gets the calls it judged.
double contained_seconds(const std::string& command, std::uint64_t& calls) {
  zelto::supervision::RunOptions options;
  options.keep_record = true;
  options.publish_to_colony = false;
  options.on_violation = zelto::policy::OnViolation::REPORT;
  const auto start = Clock::now();
  auto run = zelto::supervision::RunSession::create(command, std::string("bench"), options);
  run->start(nullptr);
  while (!run->exit_code()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto status = run->to_dict();
  calls += status["event_totals"]["calls"].get<std::uint64_t>();
  return *run->exit_code() == 0 && status["event_totals"]["calls_refused"] == 0 ? seconds : -1.0;
}

void report(benchmark::State& state, double plain, double contained, int rounds, int units,
            std::uint64_t calls, const char* per) {
  state.counters["plain_s"] = plain / rounds;
  state.counters["contained_s"] = contained / rounds;
  state.counters["ratio"] = contained / plain;
  state.counters[per] = (contained - plain) / rounds / units * 1e6;
  state.counters["judged_per_s"] = static_cast<double>(calls) / contained;
}

void ContainedTarExtract5000Files(benchmark::State& state) {
  BenchHome home;
  const fs::path source = home.dir() / "source";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = source / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  const std::string archive = (home.dir() / "files.tar").string();
  if (plain_seconds("tar -cf " + archive + " -C " + source.string() + " .") < 0) {
    state.SkipWithError("tar -c failed");
    return;
  }
  double plain = 0, contained = 0;
  std::uint64_t calls = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path a = home.dir() / ("plain" + std::to_string(round));
    const fs::path b = home.dir() / ("contained" + std::to_string(round++));
    fs::create_directories(a);
    fs::create_directories(b);
    const double p = plain_seconds("tar -xf " + archive + " -C " + a.string());
    const double c = contained_seconds("tar -xf " + archive + " -C " + b.string(), calls);
    if (p < 0 || c < 0) {
      state.SkipWithError("tar -x failed or was refused");
      return;
    }
    plain += p;
    contained += c;
    state.SetIterationTime(c);
  }
  report(state, plain, contained, round, kFiles, calls, "extra_us_per_file");
}
BENCHMARK(ContainedTarExtract5000Files)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void ContainedShellStarts2000True(benchmark::State& state) {
  BenchHome home;
  const std::string loop =
      "i=0; while [ $i -lt " + std::to_string(kStarts) + " ]; do /bin/true; i=$((i+1)); done";
  double plain = 0, contained = 0;
  std::uint64_t calls = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const double p = plain_seconds(loop);
    const double c = contained_seconds(loop, calls);
    if (p < 0 || c < 0) {
      state.SkipWithError("the shell loop failed or was refused");
      return;
    }
    plain += p;
    contained += c;
    state.SetIterationTime(c);
  }
  report(state, plain, contained, round, kStarts, calls, "extra_us_per_start");
}
BENCHMARK(ContainedShellStarts2000True)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
