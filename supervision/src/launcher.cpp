#include "zelto/supervision/launcher.hpp"

#include <signal.h>

#include "zelto/common/spawn.hpp"

namespace zelto::supervision {
namespace {

class ProcessGroupLauncher final : public RunLauncher {
 public:
  pid_t launch(const std::string& command, int output_fd) override {
    common::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", command};
    request.stdout_fd = output_fd;
    request.stderr_fd = output_fd;
    request.new_process_group = true;
    return common::spawn_process(request);
  }

  bool signal_all(pid_t leader, int signal) override {
    return leader > 0 && ::kill(-leader, signal) == 0;
  }
};

}  // namespace

std::shared_ptr<RunLauncher> make_process_group_launcher() {
  return std::make_shared<ProcessGroupLauncher>();
}

}  // namespace zelto::supervision
