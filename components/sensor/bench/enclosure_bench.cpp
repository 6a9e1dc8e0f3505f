// Starting a program enclosed against starting it plainly: /bin/true from spawn to the end of
// every process, side by side in one run. The difference is what an enclosure costs a task.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "zelto/components/sensor.hpp"

extern char** environ;

namespace {

namespace zc = zelto::components;

void PlainSpawnTrue(benchmark::State& state) {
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
  for (auto _ : state) {
    auto run = sensor->enclose(plan);
    run->wait_ended(10);
    for (auto& l : run->take_listeners()) ::close(l.fd);
  }
}
BENCHMARK(EnclosedTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
