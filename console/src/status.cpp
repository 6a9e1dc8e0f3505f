// The status report: a fresh snapshot of the installation on every call (the probes for
// installed programs at most a few seconds old; the threat database counted again whenever
// its file changed).
#include "status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>

#include "zelto/common/text.hpp"
#include "zelto/common/version.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/components/colony/exchange.hpp"
#include "zelto/supervision/run_session.hpp"

namespace zelto::console {

namespace {

// Larger files are treated as unreadable rather than pulled into memory.
constexpr off_t kMaxReportFileBytes = 64 * 1024 * 1024;

// The content of `path` when it is a regular file. Opened without blocking first, so a FIFO
// or device placed there cannot hang the console; anything else reads as absent.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxReportFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxReportFileBytes)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  const auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool executable_on_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Browser automation counts as available when the `playwright` command is on PATH or a
// playwright package sits in a global node_modules folder (the system ones or $NODE_PATH).
// Only file checks: no program is started, so the probe is cheap and cannot hang.
bool browser_automation_available() {
  if (executable_on_path("playwright")) return true;
  std::vector<std::filesystem::path> roots{"/usr/lib/node_modules", "/usr/local/lib/node_modules",
                                           "/usr/share/nodejs"};
  if (const char* node_path = std::getenv("NODE_PATH"); node_path != nullptr) {
    std::string paths = node_path;
    std::size_t start = 0;
    while (start <= paths.size()) {
      const std::size_t end = std::min(paths.find(':', start), paths.size());
      if (end > start) roots.emplace_back(paths.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& root : roots) {
    for (const char* package : {"playwright", "playwright-core"}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(root / package / "package.json", ec)) return true;
    }
  }
  return false;
}

// What is installed: asked again once the last answer is a few seconds old, so a status poll
// costs no walk along PATH and the node folders while the answer stays current enough for a
// person who has just installed something.
struct InstalledTools {
  bool docker = false;
  bool browser = false;
};

InstalledTools installed_tools() {
  constexpr auto kFreshFor = std::chrono::seconds(2);
  static std::mutex mutex;
  static std::optional<InstalledTools> last;
  static std::chrono::steady_clock::time_point asked;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (!last || now - asked >= kFreshFor) {
    InstalledTools tools;
    tools.docker = executable_on_path("docker");
    try {
      tools.browser = browser_automation_available();
    } catch (...) {
      tools.browser = false;  // a probe that fails counts as "not available"
    }
    last = tools;
    asked = now;
  }
  return *last;
}

// The number of signatures in the threat database, counted again only when its file is
// another one or has changed (identity, size and both change times), not on every poll.
std::int64_t threat_signature_count() {
  using Identity = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  static std::mutex mutex;
  static std::optional<Identity> counted;
  static std::int64_t count = 0;
  const std::filesystem::path path = common::zelto_threat_db();
  struct stat info {};
  std::optional<Identity> identity;
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    identity = Identity{info.st_dev,         info.st_ino,          info.st_size,
                        info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                        info.st_ctim.tv_nsec};
  }
  std::lock_guard lock(mutex);
  if (identity && counted == identity) return count;
  std::int64_t fresh = 0;
  if (const auto threats = read_json_file(path);
      threats && (threats->is_array() || threats->is_object())) {
    fresh = static_cast<std::int64_t>(threats->size());
  }
  // Only a regular file's count is kept; anything else is asked again next time.
  counted = identity;
  count = fresh;
  return fresh;
}

nlohmann::ordered_json layer(const char* name, bool on, const char* on_text, const char* off_text,
                             const char* off_status = "inactive") {
  nlohmann::ordered_json l;
  l["name"] = name;
  l["status"] = on ? "active" : off_status;
  l["status_text"] = on ? on_text : off_text;
  return l;
}

nlohmann::ordered_json layer_with_help(const char* name, bool on, const char* on_text,
                                       const char* off_text, const char* help,
                                       const char* off_status = "inactive") {
  nlohmann::ordered_json l = layer(name, on, on_text, off_text, off_status);
  l["help"] =
      (on || help == nullptr) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(help);
  return l;
}

nlohmann::ordered_json community_layer(const std::string& vezivu_status) {
  nlohmann::ordered_json l;
  l["name"] = "Community Duvero";
  if (vezivu_status == "active") {
    l["status"] = "active";
    l["status_text"] = "Active";
    l["help"] = nullptr;
  } else if (vezivu_status == "connecting") {
    l["status"] = "limited";
    l["status_text"] = "Connecting";
    l["help"] =
        "Connecting to the colony servers; threats found here wait in the outbox until they "
        "answer.";
  } else {
    l["status"] = "inactive";
    l["status_text"] = "Standalone";
    l["help"] = "Standalone mode \u2014 your threat detection is fully active locally.";
  }
  return l;
}

}  // namespace

bool json_truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

nlohmann::ordered_json get_status_data() {
  // The console has no interpreter; the key stays for the clients that read it, and its value
  // names what the console was built with, so it is never taken for a Python version.
  const std::string runtime_version = "C++ (GCC " + std::to_string(__GNUC__) + "." +
                                      std::to_string(__GNUC_MINOR__) + "." +
                                      std::to_string(__GNUC_PATCHLEVEL__) + ")";

  const std::int64_t threat_signatures = threat_signature_count();
  const InstalledTools tools = installed_tools();
  const bool docker = tools.docker;
  const bool browser = tools.browser;

  // The configuration is read once and used for both the community and the mode settings;
  // a top level that is not an object counts as malformed.
  std::optional<nlohmann::json> config = read_json_file(common::zelto_config_file());
  if (config && !config->is_object()) config.reset();

  // The community layer tells the truth about the link: "active" only while the colony agent
  // of this shield is connected, "connecting" while it tries, "standalone" otherwise
  // (switched off, not joined, no servers set, no agent running, or a malformed file).
  std::string vezivu_status = "standalone";
  const char* vezivu_env = std::getenv("ZELTO_VEZIVU");
  const std::string vezivu_setting = common::ascii_lower(vezivu_env != nullptr ? vezivu_env : "on");
  const bool switched_off = vezivu_setting == "off" || vezivu_setting == "0" ||
                            vezivu_setting == "false" || vezivu_setting == "no";
  bool joined = false;
  if (!switched_off && config) {
    const auto it = config->find("join_community_vezivu");
    joined = it == config->end() || json_truthy(*it);
  }
  if (joined) {
    try {
      namespace colony = components::colony;
      const colony::ColonyPaths paths =
          colony::ColonyPaths::for_home(common::zelto_home().parent_path());
      vezivu_status =
          colony::to_text(colony::agent_status(paths, colony::load_settings(paths)).state);
    } catch (const std::exception&) {
      vezivu_status = "standalone";  // colony settings that cannot be read
    }
  }

  std::string mode = "balanced";
  if (config) {
    if (const auto it = config->find("mode"); it != config->end() && it->is_string()) {
      mode = it->get<std::string>();
    }
  }

#ifdef __linux__
  const bool linux_host = true;
#else
  const bool linux_host = false;
#endif

  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  layers.push_back(layer("Threat Scanner", true, "Active", "Active"));
  layers.push_back(layer("Threat Database", true, "Active", "Active"));
  layers.push_back(layer("Policy Protection", true, "Active", "Active"));
  // What encloses a run: the sensor's namespaces, with the judging proxy as the only way out.
  const components::EnclosureSupport sandbox = supervision::sandbox_support();
  const std::string sandbox_help =
      "Runs cannot be enclosed here: " + sandbox.reason +
      (sandbox.remedy.empty() ? std::string() : ". To allow it: " + sandbox.remedy) +
      ". Without the sandbox only the addresses a bot prints are checked.";
  layers.push_back(layer_with_help("Sandbox", sandbox.available, "Active", "Not available",
                                   sandbox_help.c_str()));
  layers.push_back(
      layer_with_help("Browser Protection", browser, "Available", "Not available", nullptr));
  layers.push_back(layer_with_help(
      "Behavioral Monitor", linux_host, "Active", "Basic monitoring",
      "Full monitoring available on Linux. Windows uses basic monitoring.", "limited"));
  layers.push_back(layer("Threat Response", true, "Active", "Active"));
  layers.push_back(community_layer(vezivu_status));

  nlohmann::ordered_json report;
  report["version"] = common::kVersion;
  report["python_version"] = runtime_version;
  report["mode"] = mode;
  report["threat_signatures"] = threat_signatures;
  report["vezivu_status"] = vezivu_status;
  report["docker_available"] = docker;
  report["layers"] = std::move(layers);
  report["sandbox"] = {
      {"available", sandbox.available}, {"reason", sandbox.reason}, {"remedy", sandbox.remedy}};
  return report;
}

}  // namespace zelto::console
