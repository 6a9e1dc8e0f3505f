// Starting a program enclosed against starting it plainly: /bin/true from spawn to the end of
// every process, side by side in one run. The difference is what an enclosure costs a task.
// The machine's load shows in wall time; the processor time of the started processes
// (counter child_cpu_us, per start, the enclosure's helper processes included) shows the work.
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

void EnclosedTrue(benchmark::State& state) {
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  if (!sensor->enclosure_support().available) {
    state.SkipWithError("no enclosure on this system");
    return;
  }
  zc::EnclosurePlan plan;
  plan.argv = {"/bin/true"};
  plan.environment = {"PATH=/usr/bin:/bin"};
  plan.hidden_paths = sensor->standard_hidden_paths(plan.environment);
  plan.resolv_conf = "nameserver 127.0.0.1\n";
  plan.listeners = {{zc::SocketListener::Kind::TCP, "127.0.0.1", 3128},
                    {zc::SocketListener::Kind::UDP, "127.0.0.1", 53}};
  const double cpu_before = children_cpu_us();
  for (auto _ : state) {
    auto run = sensor->enclose(plan);
    run->wait_ended(10);
    for (auto& l : run->take_listeners()) ::close(l.fd);
  }
  report_children_cpu(state, cpu_before);
}
BENCHMARK(EnclosedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
