// A supervisor in a process of its own, for the tests that need one: under a terminal, or
// killed while its enclosure runs.
//   sensor_driver support           prints {"available":..., "reason":..., "remedy":...}
//   sensor_driver run PROGRAM ARGS  encloses the program (input and output this process's),
//                                   prints {"init_pid":..., "pid_namespace":...}, waits for the
//                                   program and prints {"code":..., "signal":...,
//                                   "terminal_input": bytes waiting on standard input}
//   sensor_driver warm              has one enclosure made ahead, prints {"ready": count} and
//                                   waits until it is killed
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zelto/components/sensor.hpp"

extern char** environ;

int main(int argc, char** argv) {
  using nlohmann::json;
  namespace zc = zelto::components;
  if (argc < 2) return 2;
  std::unique_ptr<zc::ZeltoSensorV2> sensor(zelto_sensor_create());
  const std::string mode = argv[1];
  if (mode == "support") {
    const auto s = sensor->enclosure_support();
    std::cout << json{{"available", s.available}, {"reason", s.reason}, {"remedy", s.remedy}}
              << std::endl;
    return 0;
  }
  if (mode == "warm") {
    sensor->prepare_enclosures(1, false);
    std::cout << json{{"ready", sensor->enclosures_ready(10)}} << std::endl;
    for (;;) ::pause();
  }
  if (mode != "run" || argc < 3) return 2;
  zc::EnclosurePlan plan;
  plan.argv.assign(argv + 2, argv + argc);
  for (char** e = environ; *e != nullptr; ++e) plan.environment.emplace_back(*e);
  plan.stdin_fd = STDIN_FILENO;
  plan.stdout_fd = STDOUT_FILENO;
  plan.stderr_fd = STDERR_FILENO;
  plan.hidden_paths = sensor->standard_hidden_paths(plan.environment);
  try {
    auto run = sensor->enclose(plan);
    std::cout << json{{"init_pid", run->init_pid()}, {"pid_namespace", run->pid_namespace()}}
              << std::endl;
    const auto exit = run->wait_main_exit();
    run->kill();
    int waiting = 0;
    if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) waiting = -1;
    std::cout << json{{"code", exit.code}, {"signal", exit.signal}, {"terminal_input", waiting}}
              << std::endl;
  } catch (const zc::EnclosureError& e) {
    std::cout << json{{"error", e.what()}, {"remedy", e.remedy()}} << std::endl;
    return 1;
  }
  return 0;
}
