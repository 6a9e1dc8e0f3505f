// CPU cost of watching a supervised run's output: a run under a saved policy whose child
// (`cat`) prints 2,000,000 short lines, a third of them with an allowed address and 1,000 with
// a disallowed one, kept in a run record as in real use. The reader's CPU time per line is the
// figure to watch: the run keeps up with its child when it stays well below the child's own
// cost per line (a Python child printing such lines spends about 450 ns on each).
//
//   build/bin/zelto_supervision_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/run_session.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kLines = 2'000'000;
constexpr int kDisallowed = 1'000;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/zelto-output-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    ::setenv("HOME", dir_.c_str(), 1);
    output_ = dir_ / "output.txt";
    std::ofstream out(output_);
    for (int i = 0; i < kLines; ++i) {
      if (i % (kLines / kDisallowed) == 7) {
        out << "GET https://evil.io/x\n";
      } else if (i % 3 == 0) {
        out << "GET https://api.example.com/v1/items/" << i << "\n";
      } else {
        out << "line " << i << " ok\n";
      }
    }
    zelto::policy::save_policy_yaml("bench", nlohmann::json::parse(R"([
        {"action": "ALLOW", "category": "net_connect", "pattern": "example.com"},
        {"action": "ALLOW", "category": "net_connect", "pattern": "github.com"},
        {"action": "ALLOW", "category": "net_connect", "pattern": "python.org"}])"));
  }
  ~BenchHome() { fs::remove_all(dir_); }
  const fs::path& output() const { return output_; }

 private:
  fs::path dir_;
  fs::path output_;
};

void BM_SupervisedOutput(benchmark::State& state) {
  static const BenchHome home;
  double cpu = 0;
  for (auto _ : state) {
    const bool judged = state.range(0) != 0;
    auto run = zelto::supervision::RunSession::create(
        "cat '" + home.output().string() + "'",
        judged ? std::optional<std::string>("bench") : std::nullopt);
    const double cpu_start = process_cpu_seconds();
    run->start(nullptr);
    while (!run->exit_code()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cpu += process_cpu_seconds() - cpu_start;
    const auto status = run->to_dict();
    if (status["output_total"].get<int>() < kLines ||
        status["total_violations"].get<int>() != (judged ? kDisallowed : 0)) {
      state.SkipWithError("lines or violations missing");
    }
  }
  const double lines = static_cast<double>(state.iterations()) * kLines;
  state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["cpu_ns_per_line"] = cpu / lines * 1e9;
}
// Arg 0: output read and kept without a policy (the reader alone); 1: judged under the policy.
BENCHMARK(BM_SupervisedOutput)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
