// Colony settings from config.json and the environment, and the join that writes them.
#include "zelto/components/colony/settings.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/posix.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::colony {

namespace {

// Byte cap passed when config.json is read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Falsy values are null, false, numeric zero, and empty text, lists or objects. Everything else is
// true, including the text "false" or "0".
bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

std::optional<nlohmann::json> read_config(const ColonyPaths& paths) {
  const std::optional<std::string> text =
      common::read_file_if_exists(paths.config, kMaxConfigBytes);
  // No config file gives nullopt, which load_settings turns into default settings. Text that is
  // not JSON, or not a JSON object, throws.
  if (!text) return std::nullopt;
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonParseError(paths.config + ": not valid JSON: " + e.what());
  }
  if (!config.is_object()) throw ValueError(paths.config + ": must hold a JSON object");
  return config;
}

std::string text_setting(const nlohmann::json& colony, const char* key) {
  const auto it = colony.find(key);
  // Missing and null both read as "", which the callers treat as not set; any non-text value
  // throws.
  if (it == colony.end() || it->is_null()) return "";
  if (!it->is_string()) throw ValueError(std::string("colony.") + key + " must be text");
  return it->get<std::string>();
}

double positive_setting(const nlohmann::json& colony, const char* key, double fallback) {
  const auto it = colony.find(key);
  // Missing or null gives the fallback. Zero, negative, non-numeric and non-finite values throw,
  // so every numeric setting read here is above zero.
  if (it == colony.end() || it->is_null()) return fallback;
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
    throw ValueError(std::string("colony.") + key + " must be a positive number");
  }
  return it->get<double>();
}

bool valid_name(const std::string& name) {
  // Allows 1 to 32 characters that are isalnum, '_' or '-'. The cast to unsigned char keeps bytes
  // above 127 from reaching isalnum as negative values. A valid team therefore adds no '.' to the
  // subject root built from it.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ColonyPaths ColonyPaths::for_home(const std::string& home) {
  // Every path hangs off <home>/.zelto, with node files under its colony/ folder; nothing is
  // created on disk here.
  ColonyPaths p;
  p.zelto_dir = home + "/.zelto";
  p.config = p.zelto_dir + "/config.json";
  p.threats = p.zelto_dir + "/threats.json";
  p.colony_dir = p.zelto_dir + "/colony";
  p.node_key = p.colony_dir + "/node.key";
  p.hints = p.colony_dir + "/hints.json";
  p.reputation = p.colony_dir + "/reputation.json";
  p.counters = p.colony_dir + "/counters.json";
  p.agent_state = p.colony_dir + "/agent.json";
  p.agent_lock = p.colony_dir + "/agent.lock";
  p.outbox = p.colony_dir + "/outbox";
  return p;
}

ColonyPaths ColonyPaths::current() {
  return for_home(common::home_directory());
}

std::string ColonySettings::subject_root() const {
  // An empty team keeps the plain names. Team "red" gives subject root "zelto.red", streams
  // ZELTO_RED_THREATS and ZELTO_RED_RUNS, and buckets zelto_red_trusted_keys and
  // zelto_red_policies. Only the stream names are upper-cased.
  return team.empty() ? "zelto" : "zelto." + team;
}
std::string ColonySettings::threat_stream() const {
  return team.empty() ? "ZELTO_THREATS" : "ZELTO_" + upper(team) + "_THREATS";
}
std::string ColonySettings::run_stream() const {
  return team.empty() ? "ZELTO_RUNS" : "ZELTO_" + upper(team) + "_RUNS";
}
std::string ColonySettings::trust_bucket() const {
  return team.empty() ? "zelto_trusted_keys" : "zelto_" + team + "_trusted_keys";
}
std::string ColonySettings::policy_bucket() const {
  return team.empty() ? "zelto_policies" : "zelto_" + team + "_policies";
}

bool vezivu_switched_off() {
  const char* env = std::getenv("ZELTO_VEZIVU");
  // Unset means on. Only "off", "0", "false" or "no", in any letter case, switch it off; any other
  // value leaves it on.
  const std::string value = common::ascii_lower(env != nullptr ? env : "on");
  return value == "off" || value == "0" || value == "false" || value == "no";
}

std::string shown_server_url(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < from) return url;
  const std::size_t colon = url.find(':', from);
  // user:password@host keeps the user; token@host keeps nothing of the token.
  const std::size_t secret = colon != std::string::npos && colon < at ? colon + 1 : from;
  return url.substr(0, secret) + "***" + url.substr(at);
}

std::optional<std::string> server_url_fault(const std::string& url) {
  // Every fault message uses the masked form, so a password in the URL never reaches an error
  // text.
  const std::string shown = shown_server_url(url);
  if (url.empty()) return "a server URL is empty";
  if (url.size() > 512) return "a server URL is longer than 512 characters";
  for (unsigned char c : url) {
    // Refuses every byte at or below space or at or above 0x7f, and commas, before any parsing.
    if (c <= ' ' || c >= 0x7f || c == ',')
      return "server URL '" + shown + "' holds a blank, a comma or a control character";
  }
  std::string rest = url;
  // A URL without a scheme is accepted as host[:port]. With a scheme, only nats and tls, in any
  // letter case, are allowed.
  if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
    const std::string name = common::ascii_lower(url.substr(0, scheme));
    if (name != "nats" && name != "tls") {
      return "server URL '" + shown + "' must start with nats:// or tls://";
    }
    rest = url.substr(scheme + 3);
  }
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.empty() || rest.front() == ':' || rest.front() == '/') {
    return "server URL '" + shown + "' names no host";
  }
  return std::nullopt;
}

ColonySettings load_settings(const ColonyPaths& paths) {
  ColonySettings settings;
  // ZELTO_VEZIVU is read even when no config file exists. join_community_vezivu is read before the
  // colony object is checked, and a missing or null colony leaves every other field at its
  // default.
  settings.switched_off = vezivu_switched_off();
  const std::optional<nlohmann::json> config = read_config(paths);
  if (!config) return settings;
  if (const auto it = config->find("join_community_vezivu"); it != config->end()) {
    settings.joined = truthy(*it);
  }
  const auto colony_it = config->find("colony");
  if (colony_it == config->end() || colony_it->is_null()) return settings;
  if (!colony_it->is_object()) throw ValueError(paths.config + ": \"colony\" must be an object");
  const nlohmann::json& colony = *colony_it;
  if (const auto it = colony.find("servers"); it != colony.end() && !it->is_null()) {
    const nlohmann::json list = it->is_string() ? nlohmann::json::array({*it}) : *it;
    if (!list.is_array()) throw ValueError("colony.servers must be a list of URLs");
    for (const auto& item : list) {
      if (!item.is_string()) throw ValueError("colony.servers must be a list of URLs");
      const std::string url = common::trim(item.get<std::string>());
      if (auto fault = server_url_fault(url)) throw ValueError("colony.servers: " + *fault);
      settings.servers.push_back(url);
    }
  }
  settings.creds_file = text_setting(colony, "creds");
  settings.tls_ca_file = text_setting(colony, "tls_ca");
  settings.team = text_setting(colony, "team");
  if (!settings.team.empty() && !valid_name(settings.team)) {
    throw ValueError("colony.team must be 1 to 32 letters, digits, '_' or '-'");
  }
  const double replicas = positive_setting(colony, "replicas", 1);
  // positive_setting has already refused values at or below 0, so this leaves whole numbers 1 to
  // 5: 2.5 and 6 both throw.
  if (replicas != std::floor(replicas) || replicas > 5) {
    throw ValueError("colony.replicas must be a whole number from 1 to 5");
  }
  settings.replicas = static_cast<int>(replicas);
  settings.threats_max_age_days = positive_setting(colony, "threats_max_age_days", 30);
  settings.threats_max_mb = positive_setting(colony, "threats_max_mb", 256);
  settings.runs_max_age_days = positive_setting(colony, "runs_max_age_days", 7);
  settings.runs_max_mb = positive_setting(colony, "runs_max_mb", 1024);
  // The double is truncated toward zero when converted: 2500.9 becomes 2500.
  settings.outbox_run_records =
      static_cast<std::size_t>(positive_setting(colony, "outbox_run_records", 10000));
  return settings;
}

void save_join(const ColonyPaths& paths, const std::vector<std::string>& servers,
               const std::string& creds_file, const std::string& tls_ca_file) {
  // Every URL is checked before any file is touched, so a bad list changes nothing on disk.
  if (servers.empty()) throw ValueError("at least one server URL is needed");
  for (const auto& url : servers) {
    if (auto fault = server_url_fault(url)) throw ValueError(*fault);
  }
  common::make_private_dirs(paths.zelto_dir);
  // The lock orders concurrent joins. The existing file is read inside it, so keys other than
  // join_community_vezivu, servers, creds and tls_ca survive the rewrite.
  common::FileLock lock(paths.zelto_dir + "/.config.lock");
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  // A broken existing config stops the join instead of being overwritten.
  if (const auto text = common::read_file_if_exists(paths.config, kMaxConfigBytes)) {
    try {
      config = nlohmann::ordered_json::parse(*text);
    } catch (const nlohmann::json::exception&) {
      throw FileError(paths.config + " is not valid JSON; fix or remove it before joining");
    }
    if (!config.is_object()) {
      throw FileError(paths.config + " does not hold a JSON object; fix or remove it first");
    }
  }
  config["join_community_vezivu"] = true;
  // Every later reader (the agent, a task, the console) runs from its own folder: a file named
  // relative to the joining shell's folder would not be found there.
  const auto absolute = [](const std::string& file) {
    // Empty means not set and stays empty; the branches below then erase that key.
    return file.empty() ? file : std::filesystem::absolute(file).lexically_normal().string();
  };
  // Starts from the existing colony object, so settings such as team or replicas are kept; a
  // colony value that is not an object is replaced.
  nlohmann::ordered_json colony = config.contains("colony") && config["colony"].is_object()
                                      ? config["colony"]
                                      : nlohmann::ordered_json::object();
  colony["servers"] = servers;
  if (creds_file.empty()) {
    colony.erase("creds");
  } else {
    colony["creds"] = absolute(creds_file);
  }
  if (tls_ca_file.empty()) {
    colony.erase("tls_ca");
  } else {
    colony["tls_ca"] = absolute(tls_ca_file);
  }
  config["colony"] = colony;
  // Written atomically with mode 0600 because the file names credential and CA files and may hold
  // server URLs with passwords.
  common::write_file_atomically(paths.config, common::dump_indented(config) + "\n", 0600);
}

}  // namespace zelto::components::colony
