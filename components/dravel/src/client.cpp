// Operator requests: trusted keys, shared policies, stream summaries and the run records.
#include "zelto/components/colony/client.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "nats_link.hpp"
#include "trust_cache.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::components::colony {

namespace {

using namespace std::chrono_literals;

// Accepts 1 to 128 characters, each an ASCII letter or digit, '_' or '-'; for example "build-01"
// passes while "a.b", "*" and "" fail. The node id and policy name checked here become a subject
// token or a bucket key, where a '.' or wildcard would change which subjects match.
bool valid_token(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    // The cast keeps std::isalnum defined for bytes above 0x7F, which are negative as plain char
    // on most platforms.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Copies exactly ValueLen bytes rather than reading up to a NUL, so a value holding zero bytes
// keeps its full length; a null data pointer yields an empty string.
std::string kv_text(kvEntry* entry) {
  const char* data = static_cast<const char*>(kvEntry_Value(entry));
  return std::string(data == nullptr ? "" : data,
                     static_cast<std::size_t>(kvEntry_ValueLen(entry)));
}

// A run record as its signer sent it. The subject is the sender's choice and not signed, so it
// must be the one the signed node and kind give: otherwise one shield's records would appear
// under another's name in a reader's --node or --violations view.
std::optional<ColonyRunRecord> run_record_of(const OpenedMessage& m, std::uint64_t sequence,
                                             std::string_view subject, const std::string& root) {
  // Strips the "run_" prefix, so a message of kind "run_violation" gives the record kind
  // "violation"; any other suffix is refused.
  if (!common::starts_with(m.kind, "run_")) return std::nullopt;
  const std::string kind = m.kind.substr(4);
  if (kind != "start" && kind != "event" && kind != "violation" && kind != "end") {
    return std::nullopt;
  }
  // With root "zelto", node "n1" and kind "end", only the subject "zelto.runs.n1.end" is accepted.
  if (subject != root + ".runs." + m.node + "." + kind) return std::nullopt;
  const auto run_id = m.body.find("run_id");
  if (run_id == m.body.end() || !run_id->is_string()) return std::nullopt;
  ColonyRunRecord record;
  record.node = m.node;
  record.run_id = run_id->get<std::string>();
  record.kind = kind;
  record.sent_at = m.sent_at;
  // A body without "record" gives an empty JSON object rather than a refusal.
  record.body = m.body.value("record", nlohmann::json::object());
  record.sequence = sequence;
  return record;
}

// Shows one followed record when it is new and trusted; false when the trusted keys could not
// be read (the record is read again later).
bool take_run_record(natsMsg* msg, const std::string& root, detail::TrustCache& trust,
                     std::uint64_t& last_sequence, std::size_t& shown,
                     const std::function<void(const ColonyRunRecord&)>& on_record,
                     std::uint64_t* skipped) {
  jsMsgMetaData* raw_meta = nullptr;
  // A message whose metadata cannot be read is passed over without moving last_sequence.
  if (natsMsg_GetMetaData(&raw_meta, msg) != NATS_OK) return true;
  detail::MetaHandle meta(raw_meta);
  const std::uint64_t sequence = meta->Sequence.Stream;
  // Drops records at or below the last one handled, which the reader re-delivers after it is
  // restarted from an earlier point.
  if (sequence <= last_sequence) return true;
  const std::string_view line(natsMsg_GetData(msg),
                              static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  std::optional<ColonyRunRecord> record;
  // open_message calls the trust lookup, which may throw while the trusted keys cannot be read;
  // returning false then leaves last_sequence unchanged, so the restarted reader delivers this
  // record again.
  try {
    const OpenResult opened =
        open_message(line, [&](const std::string& key) { return trust.trusted(key); });
    if (opened.message) {
      record = run_record_of(*opened.message, sequence, natsMsg_GetSubject(msg), root);
    }
  } catch (const Error&) {
    return false;
  }
  // Advanced for refused records too, so a record that fails its signature or subject check is
  // counted once and never retried.
  last_sequence = sequence;
  if (!record) {
    if (skipped != nullptr) ++*skipped;
    return true;
  }
  on_record(*record);
  ++shown;
  return true;
}

// A reader's subscription: unsubscribing removes its consumer from the servers at once.
struct ReaderDeleter {
  // Unsubscribing before destroying asks the servers to drop the consumer, rather than leaving it
  // until its inactivity threshold passes.
  void operator()(natsSubscription* sub) const {
    if (sub == nullptr) return;
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
};
using ReaderHandle = std::unique_ptr<natsSubscription, ReaderDeleter>;

// Returns the connection's reconnect count, the fifth count in the statistics, or 0 when the
// statistics cannot be made; callers only compare two readings for a change.
std::uint64_t reconnects(natsConnection* connection) {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return 0;
  std::uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, count = 0;
  if (natsConnection_GetStats(connection, stats) == NATS_OK) {
    natsStatistics_GetCounts(stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &count);
  }
  natsStatistics_Destroy(stats);
  return count;
}

// A stored policy value as this shield may believe it: signed by a trusted key (or its own),
// a policy record of that name, and holding rules whose fingerprint is the one published.
// zelto::ValueError saying which of these failed.
SharedPolicy open_policy(const std::string& name, const std::string& value,
                         detail::TrustCache& trust, const Fingerprint& fingerprint) {
  // Any refusal (unknown signer, bad signature, malformed line) becomes a ValueError carrying the
  // refusal kind and its detail.
  const OpenResult opened =
      open_message(value, [&](const std::string& key) { return trust.trusted(key); });
  if (!opened.message) {
    throw ValueError("policy " + name + " in the colony was refused: " + to_text(opened.refusal) +
                     " (" + opened.detail + ")");
  }
  const OpenedMessage& m = *opened.message;
  const nlohmann::json& body = m.body;
  // The signed body must name this same policy, so a record stored under one key cannot be passed
  // off as another policy.
  if (m.kind != "policy" || body.value("name", "") != name || !body.contains("text") ||
      !body["text"].is_string() || !body.contains("fingerprint") ||
      !body["fingerprint"].is_string()) {
    throw ValueError("policy " + name + " in the colony is not a policy record");
  }
  SharedPolicy policy;
  policy.name = name;
  policy.text = body["text"].get<std::string>();
  policy.fingerprint = body["fingerprint"].get<std::string>();
  policy.published_by = m.node;
  policy.published_at = m.sent_at;
  std::string actual;
  // Errors from the fingerprint callback are rethrown as ValueError, which list_policies catches
  // and records as a refusal.
  try {
    actual = fingerprint(policy.text);
  } catch (const Error& e) {
    throw ValueError("policy " + name + " in the colony is not one to save: " + e.what());
  }
  // Recomputes the fingerprint from the received text and compares it with the published one; a
  // mismatch refuses the policy.
  if (actual != policy.fingerprint) {
    throw ValueError("policy " + name + " from the colony has fingerprint " + actual +
                     " but was published as " + policy.fingerprint + "; not saved");
  }
  return policy;
}

}  // namespace

// Holds its own copy of the settings and the single link; the bucket handles are asked of the link
// by name on each call.
struct ColonyClient::Impl {
  ColonySettings settings;
  std::unique_ptr<detail::NatsLink> link;

  kvStore* trust_bucket() { return link->bucket(settings.trust_bucket()); }
  kvStore* policy_bucket() { return link->bucket(settings.policy_bucket()); }

  // Builds the subject a reader subscribes to; with root "zelto", an empty node and kind
  // "violation" give "zelto.runs.*.violation", and node "n1" with an empty kind gives
  // "zelto.runs.n1.*".
  std::string run_filter(const RunRecordFilter& filter) const {
    if (!filter.node.empty() && !valid_token(filter.node)) {
      throw ValueError("node id '" + filter.node +
                       "' holds characters other than letters, "
                       "digits, '_' and '-'");
    }
    // The empty string is among the known kinds and stands for every kind.
    static const char* kinds[] = {"", "start", "event", "violation", "end"};
    bool known = false;
    for (const char* k : kinds) known = known || filter.kind == k;
    if (!known) throw ValueError("unknown run record kind '" + filter.kind + "'");
    return settings.subject_root() + ".runs." + (filter.node.empty() ? "*" : filter.node) + "." +
           (filter.kind.empty() ? "*" : filter.kind);
  }

  // Throws for any failure, including a run stream that does not exist.
  detail::StreamInfoHandle run_stream_info() {
    jsStreamInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    const std::string stream = settings.run_stream();
    const natsStatus status = js_GetStreamInfo(&raw, link->js(), stream.c_str(), nullptr, &code);
    detail::StreamInfoHandle info(raw);
    if (status != NATS_OK) detail::throw_nats("cannot read stream " + stream, status, code);
    return info;
  }

  // The time a record was stored, or nothing when that sequence is gone.
  std::optional<std::int64_t> stored_at(std::uint64_t sequence) {
    natsMsg* raw = nullptr;
    const std::string stream = settings.run_stream();
    const natsStatus status =
        js_GetMsg(&raw, link->js(), stream.c_str(), sequence, nullptr, nullptr);
    detail::MsgHandle msg(raw);
    if (status == NATS_NOT_FOUND) return std::nullopt;
    if (status != NATS_OK) detail::throw_nats("cannot read the run records", status);
    // The stored time is compared with since * 1e9, so both are nanoseconds since the epoch.
    return natsMsg_GetTime(msg.get());
  }

  // The first sequence stored at or after `since` (seconds since the epoch), found by halving
  // over the stream's own timestamps. (The servers' start-by-time lookup skips records now and
  // then; sequence numbers are exact.)
  std::uint64_t first_sequence_since(double since) {
    // Searches [max(FirstSeq, 1), LastSeq + 1); the result is LastSeq + 1 when every stored record
    // is older than `since`.
    const detail::StreamInfoHandle info = run_stream_info();
    const auto target = static_cast<std::int64_t>(since * 1e9);
    std::uint64_t low = std::max<std::uint64_t>(info->State.FirstSeq, 1);
    std::uint64_t high = info->State.LastSeq + 1;
    while (low < high) {
      // Example: records 1 to 10 with 6 the first at or after the target: middle 6 sets high 6,
      // middle 3 sets low 4, middle 5 sets low 6, and 6 is returned.
      const std::uint64_t middle = low + (high - low) / 2;
      std::optional<std::int64_t> time;
      std::uint64_t probe = middle;
      while (probe < high && !(time = stored_at(probe))) ++probe;  // a removed record
      // When every probe from middle up to high finds a removed record, nothing at or after middle
      // can be older than the target, so the range is cut at middle.
      if (!time || *time >= target) {
        high = middle;
      } else {
        // Moves past the probed record, not only the middle, because the records between middle
        // and probe are gone.
        low = probe + 1;
      }
    }
    return low;
  }

  // A short-lived consumer of its own over the run stream, from `start_sequence` (0: from the
  // first record), pushing records in order; the servers remove it when the reader goes away
  // (or a minute after it was last used, should the reader vanish).
  ReaderHandle run_reader(const std::string& subject, std::uint64_t start_sequence) {
    // Start sequences 0 and 1 both deliver from the first stored record, which is what
    // follow_run_records needs when first_sequence_since returned 1.
    jsSubOptions options;
    jsSubOptions_Init(&options);
    const std::string stream = settings.run_stream();
    options.Stream = stream.c_str();
    if (start_sequence > 1) {
      options.Config.DeliverPolicy = js_DeliverByStartSequence;
      options.Config.OptStartSeq = start_sequence;
    } else {
      options.Config.DeliverPolicy = js_DeliverAll;
    }
    // No acknowledgements are sent, so reading never changes what the stream holds or what other
    // readers see.
    options.Config.AckPolicy = js_AckNone;
    options.Config.FlowControl = true;
    // Heartbeat and InactiveThreshold are given in nanoseconds: 5 seconds and 60 seconds.
    options.Config.Heartbeat = 5LL * 1000 * 1000 * 1000;
    options.Config.InactiveThreshold = 60LL * 1000 * 1000 * 1000;
    natsSubscription* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status =
        js_SubscribeSync(&raw, link->js(), subject.c_str(), nullptr, &options, &code);
    ReaderHandle sub(raw);
    if (status != NATS_OK) detail::throw_nats("cannot read the run records", status, code);
    // Negative limits lift the client's pending limits, so a long history pushed at once is not
    // dropped as a slow consumer.
    natsSubscription_SetPendingLimits(sub.get(), -1, -1);
    return sub;
  }
};

// Connects with a single attempt bounded by `timeout`, then has the link ensure the streams before
// any request is served.
ColonyClient::ColonyClient(const ColonySettings& settings, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  impl_->link = std::make_unique<detail::NatsLink>(settings, "zelto colony",
                                                   detail::NatsLink::Mode::ONE_ATTEMPT, timeout);
  impl_->link->ensure_streams(settings);
}

ColonyClient::~ColonyClient() = default;

std::string ColonyClient::connected_server() const {
  return impl_->link->server();
}

// A stream that does not exist is listed with exists left false instead of raising; any other
// failure throws.
std::vector<StreamSummary> ColonyClient::streams() {
  std::vector<StreamSummary> out;
  for (const std::string& name : {impl_->settings.threat_stream(), impl_->settings.run_stream()}) {
    StreamSummary summary;
    summary.name = name;
    jsStreamInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status =
        js_GetStreamInfo(&raw, impl_->link->js(), name.c_str(), nullptr, &code);
    detail::StreamInfoHandle info(raw);
    if (status == NATS_OK) {
      summary.exists = true;
      summary.messages = info->State.Msgs;
      summary.bytes = info->State.Bytes;
      summary.consumers = info->State.Consumers;
    } else if (status != NATS_NOT_FOUND) {
      detail::throw_nats("cannot read stream " + name, status, code);
    }
    out.push_back(summary);
  }
  return out;
}

// The key is lower-cased, so the same key in any letter case lands on one bucket entry; a second
// call replaces the entry with the new trusted_by and time.
void ColonyClient::trust(const std::string& public_key_hex, const std::string& trusted_by) {
  if (!is_public_key_hex(public_key_hex)) {
    throw ValueError("a node key is 64 hexadecimal digits (zelto colony status shows this node's)");
  }
  const std::string key = common::ascii_lower(public_key_hex);
  const nlohmann::json value = {{"node", node_id_for_key(key)},
                                {"trusted_by", trusted_by},
                                {"trusted_at", common::now_seconds()}};
  const std::string text = value.dump();
  uint64_t revision = 0;
  const natsStatus status = kvStore_Put(&revision, impl_->trust_bucket(), key.c_str(), text.data(),
                                        static_cast<int>(text.size()));
  if (status != NATS_OK) detail::throw_nats("cannot add the key to the trusted set", status);
}

// The return value tells whether the key was trusted before; the purge is sent either way.
bool ColonyClient::untrust(const std::string& public_key_hex) {
  if (!is_public_key_hex(public_key_hex)) {
    throw ValueError("a node key is 64 hexadecimal digits");
  }
  const std::string key = common::ascii_lower(public_key_hex);
  const bool present = is_trusted(key);
  // Purge, not delete: the key's history goes too.
  const natsStatus status = kvStore_Purge(impl_->trust_bucket(), key.c_str(), nullptr);
  if (status != NATS_OK) detail::throw_nats("cannot remove the key from the trusted set", status);
  return present;
}

// Only the entry's existence counts; its value is not read.
bool ColonyClient::is_trusted(const std::string& public_key_hex) {
  kvEntry* raw = nullptr;
  const natsStatus status =
      kvStore_Get(&raw, impl_->trust_bucket(), common::ascii_lower(public_key_hex).c_str());
  detail::KvEntryHandle entry(raw);
  if (status == NATS_NOT_FOUND) return false;
  if (status != NATS_OK) detail::throw_nats("cannot read the trusted keys", status);
  return true;
}

// Listing waits up to 3000 ms; NATS_NOT_FOUND, the result for a bucket with no keys, gives an
// empty list.
std::vector<TrustedKey> ColonyClient::trusted_keys() {
  kvKeysList keys{};
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.Timeout = 3000;
  const natsStatus status = kvStore_Keys(&keys, impl_->trust_bucket(), &options);
  if (status == NATS_NOT_FOUND) return {};
  if (status != NATS_OK) detail::throw_nats("cannot list the trusted keys", status);
  std::vector<TrustedKey> out;
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* raw = nullptr;
    // A key whose entry cannot be read now, for example one removed since the listing, is left
    // out.
    if (kvStore_Get(&raw, impl_->trust_bucket(), keys.Keys[i]) != NATS_OK) continue;
    detail::KvEntryHandle entry(raw);
    TrustedKey key;
    // The key is taken as stored in the bucket, while node is derived from it again.
    key.public_key_hex = keys.Keys[i];
    key.node = node_id_for_key(key.public_key_hex);
    try {
      const nlohmann::json value = nlohmann::json::parse(kv_text(entry.get()));
      key.trusted_by = value.value("trusted_by", "");
      key.trusted_at = value.value("trusted_at", 0.0);
    } catch (const std::exception&) {
      // A value written by hand: the key still counts as trusted.
    }
    out.push_back(std::move(key));
  }
  kvKeysList_Destroy(&keys);
  return out;
}

// The sealed line is stored under the policy's name, replacing any earlier value there.
void ColonyClient::put_policy(const NodeIdentity& identity, const SharedPolicy& policy) {
  if (!valid_token(policy.name)) {
    throw ValueError("policy name '" + policy.name +
                     "' may hold only letters, digits, '_' and '-' to be shared");
  }
  const nlohmann::json body = {
      {"name", policy.name}, {"text", policy.text}, {"fingerprint", policy.fingerprint}};
  const std::string line = seal_message(identity, "policy", common::sha256_hex(policy.text), body,
                                        common::now_seconds());
  uint64_t revision = 0;
  const natsStatus status = kvStore_Put(&revision, impl_->policy_bucket(), policy.name.c_str(),
                                        line.data(), static_cast<int>(line.size()));
  if (status != NATS_OK) detail::throw_nats("cannot publish policy " + policy.name, status);
}

std::optional<SharedPolicy> ColonyClient::get_policy(const std::string& name,
                                                     const NodeIdentity& identity,
                                                     const Fingerprint& fingerprint) {
  if (!valid_token(name)) {
    throw ValueError("policy name '" + name + "' may hold only letters, digits, '_' and '-'");
  }
  kvEntry* raw = nullptr;
  const natsStatus status = kvStore_Get(&raw, impl_->policy_bucket(), name.c_str());
  detail::KvEntryHandle entry(raw);
  if (status == NATS_NOT_FOUND) return std::nullopt;
  if (status != NATS_OK) detail::throw_nats("cannot fetch policy " + name, status);
  // The trust cache is given this shield's own public key, so policies it published itself open
  // even when its key is not in the bucket.
  detail::TrustCache trust(*impl_->link, impl_->settings.trust_bucket(), identity.public_key_hex());
  return open_policy(name, kv_text(entry.get()), trust, fingerprint);
}

// One trust cache serves every policy; a policy that is refused gets its reason in `refusal`
// instead of failing the listing, while read errors still throw.
std::vector<PolicyListing> ColonyClient::list_policies(const NodeIdentity& identity,
                                                       const NamedFingerprint& fingerprint) {
  detail::TrustCache trust(*impl_->link, impl_->settings.trust_bucket(), identity.public_key_hex());
  std::vector<PolicyListing> out;
  for (const std::string& name : policy_names()) {
    kvEntry* raw = nullptr;
    const natsStatus status = kvStore_Get(&raw, impl_->policy_bucket(), name.c_str());
    detail::KvEntryHandle entry(raw);
    if (status == NATS_NOT_FOUND) continue;  // removed since the names were read
    if (status != NATS_OK) detail::throw_nats("cannot fetch policy " + name, status);
    PolicyListing listing;
    listing.name = name;
    try {
      const SharedPolicy policy =
          open_policy(name, kv_text(entry.get()), trust,
                      [&](const std::string& text) { return fingerprint(name, text); });
      listing.fingerprint = policy.fingerprint;
      listing.published_by = policy.published_by;
      listing.published_at = policy.published_at;
    } catch (const ValueError& e) {
      listing.refusal = e.what();
    }
    out.push_back(std::move(listing));
  }
  return out;
}

// Names come back sorted, which fixes the order of list_policies.
std::vector<std::string> ColonyClient::policy_names() {
  kvKeysList keys{};
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.Timeout = 3000;
  const natsStatus status = kvStore_Keys(&keys, impl_->policy_bucket(), &options);
  if (status == NATS_NOT_FOUND) return {};
  if (status != NATS_OK) detail::throw_nats("cannot list the colony's policies", status);
  std::vector<std::string> names(keys.Keys, keys.Keys + keys.Count);
  kvKeysList_Destroy(&keys);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads to the end of the matching records present when the reader was made and returns them
// oldest first; each wait for a record is 5 seconds, after which the read throws.
std::vector<ColonyRunRecord> ColonyClient::read_run_records(const RunRecordFilter& filter,
                                                            std::size_t limit,
                                                            const NodeIdentity& identity,
                                                            std::uint64_t* skipped) {
  std::deque<ColonyRunRecord> kept;
  const std::string subject = impl_->run_filter(filter);
  ReaderHandle sub =
      impl_->run_reader(subject, filter.since > 0 ? impl_->first_sequence_since(filter.since) : 0);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus status = natsSubscription_GetConsumerInfo(&info, sub.get(), nullptr, &code);
  if (status != NATS_OK) detail::throw_nats("cannot read the run records", status, code);
  // Records already pushed and those still to come.
  std::uint64_t pending = info->NumPending + static_cast<std::uint64_t>(info->Delivered.Consumer);
  jsConsumerInfo_Destroy(info);
  detail::TrustCache trust(*impl_->link, impl_->settings.trust_bucket(), identity.public_key_hex());
  while (pending > 0) {
    natsMsg* raw = nullptr;
    status = natsSubscription_NextMsg(&raw, sub.get(), 5000);
    detail::MsgHandle msg(raw);
    if (status == NATS_MISMATCH) continue;
    if (status != NATS_OK) detail::throw_nats("cannot read the run records", status);
    jsMsgMetaData* raw_meta = nullptr;
    if (natsMsg_GetMetaData(&raw_meta, msg.get()) != NATS_OK) continue;
    detail::MetaHandle meta(raw_meta);
    // Each record's NumPending replaces the count, so the loop ends at the record that reports
    // none left; a record without metadata leaves the count as it was.
    pending = meta->NumPending;
    const std::string_view line(natsMsg_GetData(msg.get()),
                                static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())));
    const OpenResult opened =
        open_message(line, [&](const std::string& key) { return trust.trusted(key); });
    std::optional<ColonyRunRecord> record;
    if (opened.message) {
      record = run_record_of(*opened.message, meta->Sequence.Stream, natsMsg_GetSubject(msg.get()),
                             impl_->settings.subject_root());
    }
    if (record) {
      kept.push_back(std::move(*record));
      // With limit 2 and records a, b, c the result is b, c; limit 0 keeps every record.
      if (limit != 0 && kept.size() > limit) kept.pop_front();
    } else if (skipped != nullptr) {
      ++*skipped;
    }
  }
  return {kept.begin(), kept.end()};
}

// Runs until `stop` is set or max_records (0: no bound) trusted records were shown, creating and
// restarting its reader as needed.
void ColonyClient::follow_run_records(const RunRecordFilter& filter, const NodeIdentity& identity,
                                      const std::function<void(const ColonyRunRecord&)>& on_record,
                                      const std::atomic<bool>& stop, std::size_t max_records,
                                      std::uint64_t* skipped) {
  const std::string subject = impl_->run_filter(filter);
  detail::TrustCache trust(*impl_->link, impl_->settings.trust_bucket(), identity.public_key_hex());
  // Reading on from a sequence number (rather than "new records only") means a restart of the
  // subscription after a server restart misses nothing published meanwhile.
  std::uint64_t last_sequence = filter.since > 0 ? impl_->first_sequence_since(filter.since) - 1
                                                 : impl_->run_stream_info()->State.LastSeq;
  std::size_t shown = 0;
  ReaderHandle sub;
  std::uint64_t seen_reconnects = reconnects(impl_->link->connection());
  while (!stop.load() && (max_records == 0 || shown < max_records)) {
    // While the link is down the reader is not rebuilt; a failed rebuild is retried after 500 ms.
    if (!sub) {
      if (!impl_->link->connected()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      try {
        sub = impl_->run_reader(subject, last_sequence + 1);
      } catch (const Error&) {
        std::this_thread::sleep_for(500ms);
        continue;
      }
    }
    // The message is released before the subscription it came from.
    bool restart = false;
    {
      natsMsg* raw = nullptr;
      // The short wait lets `stop` and reconnections be noticed within about a quarter of a
      // second.
      const natsStatus status = natsSubscription_NextMsg(&raw, sub.get(), 250);
      detail::MsgHandle msg(raw);
      // A server that restarted may have lost the reader: read on from the last record shown.
      const std::uint64_t now_reconnects = reconnects(impl_->link->connection());
      // A message received in the same turn as a reconnection is not handled; since last_sequence
      // is unchanged, the new reader delivers it again.
      if (now_reconnects != seen_reconnects) {
        seen_reconnects = now_reconnects;
        restart = true;
      }
      if (status == NATS_OK && !restart) {
        restart = !take_run_record(msg.get(), impl_->settings.subject_root(), trust, last_sequence,
                                   shown, on_record, skipped);
      } else if (status != NATS_OK && status != NATS_TIMEOUT && status != NATS_MISMATCH) {
        restart = true;
      }
    }
    // Resetting unsubscribes and destroys the reader; the next turn makes a new one starting at
    // last_sequence + 1.
    if (restart) sub.reset();
  }
}

}  // namespace zelto::components::colony
