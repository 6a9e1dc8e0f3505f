// Per-task overhead of the orchestrator: run_task("/bin/true") with every component present,
// against a bare spawn-and-wait of the same program. The overhead is the difference of the
// two medians (run with --benchmark_repetitions to get them; scripts/bench.sh does).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "zelto/orchestrator/child_process.hpp"
#include "zelto/orchestrator/logger.hpp"
#include "zelto/orchestrator/ovrick.hpp"

extern char** environ;

namespace {

using zelto::orchestrator::Ovrick;

void BM_BareSpawnAndWait(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnAndWait)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The child runner alone: pipes, poll loop, process group, cleanup.
void BM_RunChildTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = zelto::orchestrator::run_child({"/bin/true"}, 30.0);
    if (run.outcome != zelto::orchestrator::ChildOutcome::EXITED) {
      state.SkipWithError("child did not run");
      break;
    }
  }
}
BENCHMARK(BM_RunChildTrue)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The pipeline with every component absent, to tell the layers' cost from the pipeline's.
void BM_RunTaskTrueNoComponents(benchmark::State& state) {
  auto& logger = zelto::orchestrator::manager_logger();
  auto previous = logger.set_sink([](zelto::orchestrator::LogLevel, const std::string&) {});
  Ovrick ovrick("bench_node", nullptr, {});
  for (auto _ : state) {
    auto result = ovrick.run_task({"/bin/true"}, "", 30.0);
    benchmark::DoNotOptimize(result);
  }
  logger.set_sink(std::move(previous));
}
BENCHMARK(BM_RunTaskTrueNoComponents)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_RunTaskTrue(benchmark::State& state) {
  // Log lines are formatted as usual but not written, so the terminal does not drown.
  auto& logger = zelto::orchestrator::manager_logger();
  auto previous = logger.set_sink([](zelto::orchestrator::LogLevel, const std::string&) {});
  auto components = zelto::components::load_components();
  const bool complete = components.make_vindle && components.make_tamsik &&
                        components.make_quarantine && components.make_gossip && components.sensor;
  Ovrick ovrick("bench_node", nullptr, std::move(components));
  if (!complete) state.SkipWithError("not every component could be loaded");
  for (auto _ : state) {
    auto result = ovrick.run_task({"/bin/true"}, "", 30.0);
    if (result.status != zelto::orchestrator::TaskStatus::COMPLETED) {
      state.SkipWithError("task did not complete");
      break;
    }
  }
  logger.set_sink(std::move(previous));
}
BENCHMARK(BM_RunTaskTrue)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
