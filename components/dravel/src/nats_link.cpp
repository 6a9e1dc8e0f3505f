/*
 * Wraps one NATS client connection and its JetStream context for the colony. The constructor
 * builds client options from the settings, connects, and then opens JetStream. ensure_streams
 * creates the two streams and two key-value buckets when they are absent. bucket hands out
 * key-value handles that are cached in a map under a mutex. The destructor releases those handles,
 * then the JetStream context, then closes the connection. Every failure goes through throw_nats,
 * which joins the caller's text, the status, any JetStream code and the client's last error.
 */
#include "nats_link.hpp"

#include <cmath>
#include <vector>

#include "zelto/common/errors.hpp"

namespace zelto::components::colony::detail {

namespace {

// The C client needs a callback to connect in the background; the state is read by polling.
void on_connected(natsConnection*, void*) {}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Converts through double: 30 days gives 30 * 86400 * 1e9 = 2.592e15 ns, well inside int64. A
// fraction of a day keeps its share.
std::int64_t days_ns(double days) {
  return static_cast<std::int64_t>(days * 86400.0 * static_cast<double>(kNanosPerSecond));
}
// Rounds instead of truncating: 1.5 gives 1572864 bytes.
std::int64_t mebibytes(double mb) {
  return static_cast<std::int64_t>(std::llround(mb * 1024.0 * 1024.0));
}

// Turns any status other than NATS_OK into an Error that carries what and the client's detail.
void check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw_nats(what, status);
}

// An existing stream is returned as it is, and its settings are not compared or changed, so these
// limits reach only streams made here.
void ensure_stream(jsCtx* js, const std::string& name, const std::string& subjects,
                   double max_age_days, double max_mb, int replicas,
                   std::int64_t duplicate_window_ns, std::int32_t max_message) {
  jsStreamInfo* raw = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus status = js_GetStreamInfo(&raw, js, name.c_str(), nullptr, &code);
  StreamInfoHandle info(raw);
  if (status == NATS_OK) return;
  if (status != NATS_NOT_FOUND) throw_nats("cannot read stream " + name, status, code);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subject_list[] = {subjects.c_str()};
  config.Name = name.c_str();
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  // File storage with limits retention and discard-old: at the age or size limit JetStream drops
  // the oldest messages instead of refusing new ones. Duplicates is the window in which a repeated
  // message id is stored only once.
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  config.MaxAge = days_ns(max_age_days);
  config.MaxBytes = mebibytes(max_mb);
  config.Replicas = replicas;
  config.Duplicates = duplicate_window_ns;
  config.MaxMsgSize = max_message;
  // raw is cleared so that info adopts only what js_AddStream returns.
  raw = nullptr;
  status = js_AddStream(&raw, js, &config, nullptr, &code);
  info.reset(raw);
  // Another shield may have made it between the two calls.
  if (status != NATS_OK && code != JSStreamNameExistErr) {
    throw_nats("cannot create stream " + name, status, code);
  }
}

// Opening the bucket doubles as the existence check, and only NATS_NOT_FOUND leads to creation.
void ensure_bucket(jsCtx* js, const std::string& name, int history, int replicas,
                   std::int32_t max_value) {
  kvStore* raw = nullptr;
  natsStatus status = js_KeyValue(&raw, js, name.c_str());
  KvHandle kv(raw);
  if (status == NATS_OK) return;
  if (status != NATS_NOT_FOUND) throw_nats("cannot open bucket " + name, status);
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  // History is narrowed to uint8_t; the callers here pass 1 and 5.
  config.History = static_cast<uint8_t>(history);
  config.Replicas = replicas;
  config.MaxValueSize = max_value;
  config.StorageType = js_FileStorage;
  raw = nullptr;
  status = js_CreateKeyValue(&raw, js, &config);
  kv.reset(raw);
  if (status != NATS_OK) {
    // A concurrent creation is fine; anything else is reported.
    raw = nullptr;
    // If the bucket opens now, another process made it first.
    if (js_KeyValue(&raw, js, name.c_str()) == NATS_OK) {
      kv.reset(raw);
      return;
    }
    throw_nats("cannot create bucket " + name, status);
  }
}

}  // namespace

// Builds "what: status text", adds the JetStream code when it is non-zero, then adds the client's
// last error when it is non-empty and not already in the text.
std::string nats_error_text(const std::string& what, natsStatus status, jsErrCode code) {
  std::string text = what + ": " + natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  natsStatus last = NATS_OK;
  if (const char* detail = nats_GetLastError(&last);
      detail != nullptr && *detail != '\0' && text.find(detail) == std::string::npos) {
    text += ": ";
    text += detail;
  }
  return text;
}

void throw_nats(const std::string& what, natsStatus status, jsErrCode code) {
  throw Error(nats_error_text(what, status, code));
}

// True for statuses about reaching or keeping a server, including timeouts, missing responders,
// auth, TLS and buffer failures. Every other status returns false.
bool is_connection_failure(natsStatus status) {
  switch (status) {
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_NOT_YET_CONNECTED:
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_SSL_ERROR:
    case NATS_INSUFFICIENT_BUFFER:
      return true;
    default:
      return false;
  }
}

NatsLink::NatsLink(const ColonySettings& settings, const std::string& client_name, Mode mode,
                   std::chrono::milliseconds timeout) {
  if (settings.servers.empty()) throw ValueError("the colony settings name no server");
  natsOptions* raw_options = nullptr;
  check(natsOptions_Create(&raw_options), "cannot make connection options");
  OptionsHandle options(raw_options);
  std::vector<const char*> urls;
  for (const auto& url : settings.servers) urls.push_back(url.c_str());
  check(natsOptions_SetServers(options.get(), urls.data(), static_cast<int>(urls.size())),
        "bad server list");
  check(natsOptions_SetName(options.get(), client_name.c_str()), "bad client name");
  check(natsOptions_SetTimeout(options.get(), timeout.count()), "bad timeout");
  // Servers are tried in the order given, so a site's own server comes first.
  check(natsOptions_SetNoRandomize(options.get(), true), "bad option");
  // A ping goes out every 5 s, and 3 unanswered pings mark a silent server stale after about 15 s.
  check(natsOptions_SetPingInterval(options.get(), 5000), "bad ping interval");
  check(natsOptions_SetMaxPingsOut(options.get(), 3), "bad ping count");
  if (!settings.creds_file.empty()) {
    check(natsOptions_SetUserCredentialsFromFiles(options.get(), settings.creds_file.c_str(),
                                                  nullptr),
          "cannot use credentials file " + settings.creds_file);
  }
  if (!settings.tls_ca_file.empty()) {
    check(natsOptions_LoadCATrustedCertificates(options.get(), settings.tls_ca_file.c_str()),
          "cannot load CA file " + settings.tls_ca_file);
    check(natsOptions_SetSecure(options.get(), true), "cannot turn on TLS");
  }
  // Background mode reconnects without limit, waiting 500 ms plus up to 250 ms of jitter (1000 ms
  // with TLS). Retry-on-failed-connect lets Connect return NATS_NOT_YET_CONNECTED while it keeps
  // trying. Other modes stop after 60 reconnects and fail at once when no server answers.
  if (mode == Mode::BACKGROUND) {
    check(natsOptions_SetMaxReconnect(options.get(), -1), "bad reconnect count");
    check(natsOptions_SetReconnectWait(options.get(), 500), "bad reconnect wait");
    check(natsOptions_SetReconnectJitter(options.get(), 250, 1000), "bad reconnect jitter");
    check(natsOptions_SetRetryOnFailedConnect(options.get(), true, &on_connected, nullptr),
          "bad retry option");
  } else {
    check(natsOptions_SetMaxReconnect(options.get(), 60), "bad reconnect count");
    check(natsOptions_SetReconnectWait(options.get(), 500), "bad reconnect wait");
  }
  natsConnection* raw_connection = nullptr;
  const natsStatus status = natsConnection_Connect(&raw_connection, options.get());
  // The handle is stored before the status check, so a throwing constructor still frees the
  // connection through the member's destructor.
  connection_.reset(raw_connection);
  if (status != NATS_OK && !(mode == Mode::BACKGROUND && status == NATS_NOT_YET_CONNECTED)) {
    std::string list;
    for (const auto& url : settings.servers) list += (list.empty() ? "" : ", ") + url;
    throw_nats("cannot reach the colony servers (" + list + ")", status);
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  // JetStream requests wait up to 3000 ms for a reply.
  js_options.Wait = 3000;
  jsCtx* raw_js = nullptr;
  check(natsConnection_JetStream(&raw_js, connection_.get(), &js_options), "cannot use JetStream");
  js_.reset(raw_js);
}

// Releases in dependency order: bucket handles first, then the JetStream context, then the
// connection they use.
NatsLink::~NatsLink() {
  {
    std::lock_guard<std::mutex> lock(buckets_mutex_);
    buckets_.clear();
  }
  js_.reset();
  if (connection_) natsConnection_Close(connection_.get());
}

bool NatsLink::connected() const {
  return natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsLink::closed() const {
  return natsConnection_IsClosed(connection_.get());
}

// Returns an empty string when not connected or when the URL cannot be read into the 512-byte
// buffer.
std::string NatsLink::server() const {
  char buffer[512] = {};
  if (!connected() ||
      natsConnection_GetConnectedUrl(connection_.get(), buffer, sizeof buffer) != NATS_OK) {
    return "";
  }
  return buffer;
}

void NatsLink::ensure_streams(const ColonySettings& settings) {
  const std::string root = settings.subject_root();
  // Threat reports are few and kept long; their window for removing repeats is wider than the
  // run records', so a report sent again from the outbox after an outage is still stored once.
  // (Receivers skip a repeated report in any case.)
  ensure_stream(js_.get(), settings.threat_stream(), root + ".threats.>",
                settings.threats_max_age_days, settings.threats_max_mb, settings.replicas,
                20LL * 60 * kNanosPerSecond, 64 * 1024);
  // Run records get a 10-minute repeat window and messages of up to 256 KiB.
  ensure_stream(js_.get(), settings.run_stream(), root + ".runs.>", settings.runs_max_age_days,
                settings.runs_max_mb, settings.replicas, 10LL * 60 * kNanosPerSecond,
                static_cast<std::int32_t>(256 * 1024));
  // Trust entries keep only the latest value, up to 4096 bytes each, while policy entries keep 5
  // revisions of up to 1 MiB.
  ensure_bucket(js_.get(), settings.trust_bucket(), 1, settings.replicas, 4096);
  ensure_bucket(js_.get(), settings.policy_bucket(), 5, settings.replicas, 1 << 20);
}

// Only opens a bucket and never creates one, so a bucket that does not exist yet makes this throw.
// Handles are cached under the mutex and owned by buckets_, so a returned pointer lasts until the
// destructor clears the map.
kvStore* NatsLink::bucket(const std::string& name) {
  std::lock_guard<std::mutex> lock(buckets_mutex_);
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  kvStore* raw = nullptr;
  const natsStatus status = js_KeyValue(&raw, js_.get(), name.c_str());
  if (status != NATS_OK) throw_nats("cannot open bucket " + name, status);
  return buckets_.emplace(name, KvHandle(raw)).first->second.get();
}

}  // namespace zelto::components::colony::detail
