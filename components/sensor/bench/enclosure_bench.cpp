// Starting a program enclosed against starting it plainly: /bin/true from spawn to the end of
// every process of the run (for an enclosure: its init and so its PID namespace), side by side
// in one run, in an enclosure made at the start (cold) and in one made ahead (warm). The
// enclosure's helper process, which is not of the run, is reaped outside the timed part. The
// difference is what an enclosure costs a task. The machine's load shows in wall time; the
// processor time of the started processes (counter child_cpu_us, per start, the enclosure's helper
// processes included) shows the work.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>

#include "zelto/components/sensor.hpp"

extern char** environ;

namespace {

namespace zc = zelto::components;

// Processor time (user and system) of every reaped descendant so far, in microseconds.
double children_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void report_children_cpu(benchmark::State& state, double before) {
  state.counters["child_cpu_us"] =
      benchmark::Counter((children_cpu_us() - before) / static_cast<double>(state.iterations()));
}

void PlainSpawnTrue(benchmark::State& state) {
  const double cpu_before = children_cpu_us();
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  report_children_cpu(state, cpu_before);
}
BENCHMARK(PlainSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plan a supervised run gives: hidden paths, its own resolver, the proxy's and resolver's
// sockets.
zc::EnclosurePlan true_plan(zc::ZeltoSensorV2& sensor) {
  zc::EnclosurePlan plan;
  plan.argv = {"/bin/true"};
  plan.environment = {"PATH=/usr/bin:/bin"};
  plan.hidden_paths = sensor.standard_hidden_paths(plan.environment);
  plan.resolv_conf = "nameserver 127.0.0.1\n";
  plan.listeners = {{zc::SocketListener::Kind::TCP, "127.0.0.1", 3128},
                    {zc::SocketListener::Kind::UDP, "127.0.0.1", 53}};
  return plan;
}

// Cold: the enclosure is made when the run starts.
void EnclosedTrue(benchmark::State& state) {
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  if (!sensor->enclosure_support().available) {
    state.SkipWithError("no enclosure on this system");
    return;
  }
  const zc::EnclosurePlan plan = true_plan(*sensor);
  const double cpu_before = children_cpu_us();
  for (auto _ : state) {
    auto run = sensor->enclose(plan);
    run->wait_ended(10);
    state.PauseTiming();
    for (auto& l : run->take_listeners()) ::close(l.fd);
    run.reset();
    state.ResumeTiming();
  }
  report_children_cpu(state, cpu_before);
}
BENCHMARK(EnclosedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Warm: the enclosure (namespaces, mounts, loopback) was made ahead, outside the timed part, as
// a console keeps one ready; the run's own part (sockets, hidden paths, resolver, program) is
// still done at the start and timed. child_cpu_us includes the making ahead.
void EnclosedTrueWarm(benchmark::State& state) {
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  if (!sensor->enclosure_support().available) {
    state.SkipWithError("no enclosure on this system");
    return;
  }
  const zc::EnclosurePlan plan = true_plan(*sensor);
  const double cpu_before = children_cpu_us();
  for (auto _ : state) {
    state.PauseTiming();
    sensor->prepare_enclosures(1, false);
    const bool ready = sensor->enclosures_ready(10) == 1;
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("no enclosure was made ahead");
      return;
    }
    auto run = sensor->enclose(plan);
    run->wait_ended(10);
    state.PauseTiming();
    for (auto& l : run->take_listeners()) ::close(l.fd);
    run.reset();
    state.ResumeTiming();
  }
  report_children_cpu(state, cpu_before);
}
BENCHMARK(EnclosedTrueWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The part made ahead on its own: an enclosure made and torn down unused. Its child_cpu_us is
// the share of EnclosedTrueWarm's that is spent before the start.
void EnclosureMadeAheadUnused(benchmark::State& state) {
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  if (!sensor->enclosure_support().available) {
    state.SkipWithError("no enclosure on this system");
    return;
  }
  const double cpu_before = children_cpu_us();
  for (auto _ : state) {
    sensor->prepare_enclosures(1, false);
    if (sensor->enclosures_ready(10) != 1) {
      state.SkipWithError("no enclosure was made ahead");
      return;
    }
    sensor->prepare_enclosures(0, false);
  }
  report_children_cpu(state, cpu_before);
}
BENCHMARK(EnclosureMadeAheadUnused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
