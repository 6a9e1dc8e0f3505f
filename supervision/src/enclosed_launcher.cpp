#include "enclosed_launcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "zelto/common/errors.hpp"

extern char** environ;

namespace zelto::supervision {

namespace {

constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                "NO_PROXY",   "http_proxy",  "https_proxy",
                                                "all_proxy",  "no_proxy"};

bool names_proxy_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kProxyVariables), std::end(kProxyVariables), name) !=
         std::end(kProxyVariables);
}

}  // namespace

std::vector<std::string> enclosed_environment(std::vector<std::string> environment) {
  std::erase_if(environment, names_proxy_variable);
  const std::string at =
      std::string(kEnclosedProxyAddress) + ":" + std::to_string(kEnclosedProxyPort);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    environment.push_back(std::string(name) + "=http://" + at);
  }
  // socks5h: the proxy resolves names itself, so they are judged as names.
  for (const char* name : {"ALL_PROXY", "all_proxy"}) {
    environment.push_back(std::string(name) + "=socks5h://" + at);
  }
  environment.emplace_back("NO_PROXY=");
  environment.emplace_back("no_proxy=");
  return environment;
}

const std::vector<std::string>& system_program_folders() {
  static const std::vector<std::string> folders = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                   "/lib32", "/lib64", "/libx32", "/opt"};
  return folders;
}

EnclosedLauncher::EnclosedLauncher(std::shared_ptr<components::ZeltoSensorV2> sensor,
                                   NetworkJudge& judge, ProxyOptions options,
                                   std::optional<CallGuardPlan> guard)
    : sensor_(std::move(sensor)),
      judge_(judge),
      options_(std::move(options)),
      guard_(std::move(guard)) {}

components::EnvelopeReport EnclosedLauncher::envelope_report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

bool EnclosedLauncher::answer_call(components::HoldTicket ticket,
                                   const components::SyscallVerdict& verdict) {
  const auto e = enclosure();
  return e && e->answer_call(ticket, verdict);
}

EnclosedLauncher::~EnclosedLauncher() {
  // The ender waits for the agent's end, which a killed enclosure always reports.
  if (const auto e = enclosure()) e->kill();
  if (ender_.joinable()) ender_.join();
  std::lock_guard lock(mutex_);
  proxy_.reset();
  enclosure_.reset();
}

std::shared_ptr<components::Enclosure> EnclosedLauncher::enclosure() const {
  std::lock_guard lock(mutex_);
  return enclosure_;
}

pid_t EnclosedLauncher::launch(const std::string& command, int output_fd) {
  components::EnclosurePlan plan;
  plan.argv = {"/bin/sh", "-c", command};
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  plan.environment = enclosed_environment(std::move(own));
  // Standard input as the process-group launcher gives it (a pipe reaches the agent); the
  // sensor never hands a terminal in.
  plan.stdin_fd = STDIN_FILENO;
  plan.stdout_fd = output_fd;
  plan.stderr_fd = output_fd;
  using Kind = components::SocketListener::Kind;
  plan.listeners = {{Kind::TCP, kEnclosedProxyAddress, kEnclosedProxyPort},
                    {Kind::UDP, kEnclosedProxyAddress, kEnclosedDnsPort},
                    {Kind::TCP, kEnclosedProxyAddress, kEnclosedDnsPort}};
  plan.resolv_conf = std::string("nameserver ") + kEnclosedProxyAddress + "\n";
  plan.hidden_paths = sensor_->standard_hidden_paths(plan.environment);
  if (guard_) {
    plan.syscall_judge = guard_->judge;
    plan.watch_connections_only = guard_->connections_only;
    plan.envelope = guard_->envelope;
    plan.require_enforcement = guard_->require_enforcement;
    if (!guard_->scratch.empty()) {
      std::erase_if(plan.environment,
                    [](const std::string& e) { return e.starts_with("TMPDIR="); });
      plan.environment.push_back("TMPDIR=" + guard_->scratch);
    }
    plan.shared_memory_folder = guard_->shared_memory;
    plan.unreadable_paths = guard_->unreadable_paths;
    if (!plan.unreadable_paths.empty()) {
      for (const auto& folder : guard_->envelope.write_paths) {
        if (!folder.starts_with("/dev/")) plan.kept_paths.push_back(folder);
      }
      if (!guard_->scratch.empty()) plan.kept_paths.push_back(guard_->scratch);
    }
  }

  std::shared_ptr<components::Enclosure> enclosure;
  try {
    enclosure = sensor_->enclose(plan);
  } catch (const components::EnclosureError& e) {
    std::string why = e.what();
    if (!e.remedy().empty()) why += " (" + e.remedy() + ")";
    throw Error(why);
  }
  auto sockets = enclosure->take_listeners();
  auto proxy = std::make_unique<JudgingProxy>(judge_, options_);
  // The agent may already be connecting: its connections wait in the listen queue until the
  // proxy takes them.
  proxy->serve_proxy(sockets.at(0).fd);
  proxy->serve_dns_udp(sockets.at(1).fd);
  proxy->serve_dns_tcp(sockets.at(2).fd);
  const pid_t main = enclosure->main_host_pid();
  // A launcher runs one agent at a time: a previous one has ended (its ender with it).
  if (ender_.joinable()) ender_.join();
  // The run is its agent's: what the agent leaves behind (a background job, a daemon that
  // still holds the output) ends with it rather than keeping the run going.
  ender_ = std::thread([enclosure] {
    enclosure->wait_main_exit();
    enclosure->kill();
  });
  std::lock_guard lock(mutex_);
  pid_namespace_ = enclosure->pid_namespace();
  report_ = enclosure->envelope_report();
  enclosure_ = std::move(enclosure);
  proxy_ = std::move(proxy);
  return main > 0 ? main : enclosure_->init_pid();
}

bool EnclosedLauncher::signal_all(pid_t, int signal) {
  const auto e = enclosure();
  if (!e) return false;
  switch (signal) {
    case SIGSTOP:
      return e->freeze();
    case SIGCONT:
      return e->resume();
    case SIGKILL:
      return e->kill();
    default:
      return false;
  }
}

// The run ends with its own process; whatever it left behind is ended with it (by the ender as
// soon as the agent's process ends), so nothing of the run outlives it.
int EnclosedLauncher::wait_end(pid_t) {
  const auto e = enclosure();
  if (!e) return -1;
  const components::ProcessExit exit = e->wait_main_exit();
  e->kill();
  if (ender_.joinable()) ender_.join();
  return exit.signal != 0 ? -exit.signal : exit.code;
}

void EnclosedLauncher::release(pid_t) {
  std::unique_ptr<JudgingProxy> proxy;
  std::shared_ptr<components::Enclosure> enclosure;
  {
    std::lock_guard lock(mutex_);
    proxy = std::move(proxy_);
    enclosure = std::move(enclosure_);
  }
  proxy.reset();
}

// Every process in the enclosure's process namespace.
std::vector<pid_t> EnclosedLauncher::members(pid_t) const {
  std::vector<pid_t> found;
  unsigned long ns;
  {
    std::lock_guard lock(mutex_);
    ns = pid_namespace_;
  }
  if (ns == 0) return found;
  const std::string expected = "pid:[" + std::to_string(ns) + "]";
  char link[64];
  for (const pid_t pid : running_process_ids()) {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == expected) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace zelto::supervision
