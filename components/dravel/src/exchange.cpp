// The exchange: a sender thread that empties the queue while connected, a receiver thread that
// reads the threat stream through the node's durable consumer, and the outbox for what has to
// outlive the process.
#include "zelto/components/colony/exchange.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "nats_link.hpp"
#include "outbox.hpp"
#include "reputation.hpp"
#include "trust_cache.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/time_text.hpp"

namespace zelto::components::colony {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using detail::OutMessage;

constexpr std::size_t kBatch = 256;
constexpr auto kWait = std::chrono::milliseconds(500);
constexpr int kMaxUnacked = 4096;
constexpr std::size_t kParallelBatch = 32;
// A message the servers refuse this many times for a reason other than the connection is put
// aside instead of blocking the queue.
constexpr int kMaxRefusals = 3;
constexpr auto kCounterFlushEvery = 5s;
constexpr auto kOutboxScanEvery = 1s;
constexpr std::size_t kSeenIds = 100000;

// A run record file of the outbox: removed when the last of its records has been sent or
// dropped, unless `keep` says the records could not be handed on.
struct SpoolFile {
  std::string path;
  bool keep = false;
  ~SpoolFile() {
    if (keep) return;
    try {
      detail::remove_file(path);
    } catch (...) {
      // Left for the next agent; sending it again is harmless (repeats are removed).
    }
  }
};

struct Pending {
  OutMessage message;
  std::string report_file;  // the outbox copy of a report, removed once sent
  std::shared_ptr<SpoolFile> spool;
  int refusals = 0;
};

// Message ids taken recently, oldest forgotten first.
class SeenIds {
 public:
  bool contains(const std::string& id) const { return set_.count(id) != 0; }
  void add(const std::string& id) {
    if (!set_.insert(id).second) return;
    order_.push_back(id);
    if (order_.size() > kSeenIds) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

Counters operator-(const Counters& a, const Counters& b) {
  Counters d;
  d.sent = a.sent - b.sent;
  d.received = a.received - b.received;
  d.duplicates = a.duplicates - b.duplicates;
  d.dropped_untrusted = a.dropped_untrusted - b.dropped_untrusted;
  d.dropped_bad_signature = a.dropped_bad_signature - b.dropped_bad_signature;
  d.dropped_malformed = a.dropped_malformed - b.dropped_malformed;
  d.dropped_run_records = a.dropped_run_records - b.dropped_run_records;
  d.rejected = a.rejected - b.rejected;
  return d;
}

bool is_zero(const Counters& c) {
  return c.sent == 0 && c.received == 0 && c.duplicates == 0 && c.dropped() == 0 && c.rejected == 0;
}

nlohmann::json counters_json(const Counters& c) {
  return {{"sent", c.sent},
          {"received", c.received},
          {"duplicates", c.duplicates},
          {"dropped_untrusted", c.dropped_untrusted},
          {"dropped_bad_signature", c.dropped_bad_signature},
          {"dropped_malformed", c.dropped_malformed},
          {"dropped_run_records", c.dropped_run_records},
          {"rejected", c.rejected}};
}

Counters counters_from(const nlohmann::json& doc) {
  Counters c;
  auto get = [&](const char* key) -> std::uint64_t {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  c.sent = get("sent");
  c.received = get("received");
  c.duplicates = get("duplicates");
  c.dropped_untrusted = get("dropped_untrusted");
  c.dropped_bad_signature = get("dropped_bad_signature");
  c.dropped_malformed = get("dropped_malformed");
  c.dropped_run_records = get("dropped_run_records");
  c.rejected = get("rejected");
  return c;
}

}  // namespace

Counters& Counters::operator+=(const Counters& o) {
  sent += o.sent;
  received += o.received;
  duplicates += o.duplicates;
  dropped_untrusted += o.dropped_untrusted;
  dropped_bad_signature += o.dropped_bad_signature;
  dropped_malformed += o.dropped_malformed;
  dropped_run_records += o.dropped_run_records;
  rejected += o.rejected;
  return *this;
}

std::string to_text(LinkState state) {
  switch (state) {
    case LinkState::STANDALONE:
      return "standalone";
    case LinkState::CONNECTING:
      return "connecting";
    case LinkState::ACTIVE:
      return "active";
  }
  return "standalone";
}

struct Exchange::Impl {
  Options options;
  std::unique_ptr<detail::Outbox> outbox;
  std::unique_ptr<detail::NatsLink> link;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Pending> reports;
  std::deque<Pending> runs;
  bool in_flight = false;
  bool stopping = false;
  bool streams_ready = false;
  Clock::time_point flush_deadline;
  Counters counters;
  Counters persisted;
  std::set<std::string> queued_files;  // outbox files whose messages are queued here

  std::unique_ptr<components::detail::ReputationBook> reputation;
  SeenIds seen;

  std::thread sender;
  std::thread receiver;

  explicit Impl(Options o) : options(std::move(o)) {}

  std::string subject(const std::string& branch) const {
    return options.settings.subject_root() + "." + branch + "." + options.identity.node_id();
  }

  // --- queueing -------------------------------------------------------------------------

  // A report goes to the outbox before it is queued, so it survives the process whatever
  // happens next.
  void queue_report(OutMessage message) {
    Pending p{std::move(message), "", nullptr, 0};
    if (outbox) p.report_file = outbox->put_report(p.message);
    std::lock_guard<std::mutex> lock(mutex);
    if (!p.report_file.empty()) queued_files.insert(p.report_file);
    reports.push_back(std::move(p));
    changed.notify_all();
  }

  void queue_run_record(Pending p) {
    std::lock_guard<std::mutex> lock(mutex);
    if (runs.size() >= options.settings.outbox_run_records && !runs.empty()) {
      runs.pop_front();
      ++counters.dropped_run_records;
    }
    runs.push_back(std::move(p));
    changed.notify_all();
  }

  // Takes what other processes left in the outbox (the agent only).
  void scan_outbox() {
    if (!outbox) return;
    std::vector<std::pair<std::string, OutMessage>> found;
    std::vector<std::string> run_files;
    try {
      found = outbox->reports();
      run_files = outbox->run_files();
    } catch (const Error&) {
      return;  // tried again at the next scan
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [file, message] : found) {
      if (!queued_files.insert(file).second) continue;
      reports.push_back(Pending{std::move(message), file, nullptr, 0});
    }
    for (const std::string& file : run_files) {
      if (queued_files.count(file) != 0) continue;
      std::vector<OutMessage> records;
      try {
        records = outbox->read_run_file(file);
      } catch (const Error&) {
        continue;
      }
      queued_files.insert(file);
      auto spool = std::make_shared<SpoolFile>();
      spool->path = file;
      for (auto& record : records) {
        if (runs.size() >= options.settings.outbox_run_records && !runs.empty()) {
          runs.pop_front();
          ++counters.dropped_run_records;
        }
        runs.push_back(Pending{std::move(record), "", spool, 0});
      }
    }
    changed.notify_all();
  }

  // --- sending --------------------------------------------------------------------------

  enum class Sent { OK, RETRY, STREAMS_MISSING, REFUSED };

  Sent publish(const OutMessage& message) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = message.id.c_str();
    po.MaxWait = 3000;
    jsPubAck* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    const natsStatus status =
        js_Publish(&raw, link->js(), message.subject.c_str(), message.line.data(),
                   static_cast<int>(message.line.size()), &po, &code);
    detail::PubAckHandle ack(raw);
    if (status == NATS_OK) return Sent::OK;
    if (status == NATS_NO_RESPONDERS || code == JSStreamNotFoundErr) return Sent::STREAMS_MISSING;
    if (detail::is_connection_failure(status)) return Sent::RETRY;
    return Sent::REFUSED;
  }

  bool queues_empty() const { return reports.empty() && runs.empty() && !in_flight; }

  // Adds what was counted since the last flush to the counters file, without holding the lock
  // while writing.
  void flush_counters(std::unique_lock<std::mutex>& lock) {
    if (!outbox) return;
    const Counters snapshot = counters;
    const Counters delta = snapshot - persisted;
    if (is_zero(delta)) return;
    lock.unlock();
    bool written = false;
    try {
      add_counters(options.paths, delta);
      written = true;
    } catch (const Error&) {
      // Kept in memory and added at the next flush.
    }
    lock.lock();
    if (written) persisted = snapshot;
  }

  void send_loop() {
    auto next_scan = Clock::now();
    auto next_flush = Clock::now() + kCounterFlushEvery;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const auto now = Clock::now();
      if (stopping && (reports.empty() && runs.empty())) break;
      // An ending process waits for the servers only while it has them: the link's first attempt
      // was made when the exchange started, so not connected now means they are away, and what
      // is queued goes to the outbox for the agent at once.
      if (stopping && (now >= flush_deadline || !link->connected())) break;
      if (options.send_outbox && !stopping && now >= next_scan) {
        next_scan = now + kOutboxScanEvery;
        lock.unlock();
        scan_outbox();
        lock.lock();
        continue;
      }
      if (now >= next_flush) {
        next_flush = now + kCounterFlushEvery;
        flush_counters(lock);
        continue;
      }
      if ((reports.empty() && runs.empty()) || !link->connected()) {
        changed.wait_for(lock, 100ms);
        continue;
      }
      if (!streams_ready) {
        lock.unlock();
        bool ready = false;
        try {
          link->ensure_streams(options.settings);
          ready = true;
        } catch (const Error&) {
        }
        lock.lock();
        streams_ready = ready;
        if (!ready) changed.wait_for(lock, 500ms);
        continue;
      }
      std::deque<Pending>& queue = reports.empty() ? runs : reports;
      Pending item = std::move(queue.front());
      queue.pop_front();
      in_flight = true;
      lock.unlock();
      const Sent outcome = publish(item.message);
      lock.lock();
      in_flight = false;
      switch (outcome) {
        case Sent::OK:
          ++counters.sent;
          if (!item.report_file.empty()) {
            queued_files.erase(item.report_file);
            try {
              detail::remove_file(item.report_file);
            } catch (const Error&) {
            }
          }
          break;
        case Sent::STREAMS_MISSING:
          streams_ready = false;
          queue.push_front(std::move(item));
          break;
        case Sent::RETRY:
          queue.push_front(std::move(item));
          changed.wait_for(lock, 200ms);
          break;
        case Sent::REFUSED:
          if (++item.refusals < kMaxRefusals) {
            queue.push_front(std::move(item));
            changed.wait_for(lock, 200ms);
            break;
          }
          ++counters.rejected;
          if (!item.report_file.empty() && outbox) {
            queued_files.erase(item.report_file);
            try {
              outbox->reject(item.report_file);
            } catch (const Error&) {
            }
          }
          break;
      }
      changed.notify_all();
    }
    persist_leftovers_locked();
    flush_counters(lock);
  }

  // Run records that could not be sent go to the outbox for the agent; reports are there
  // already.
  void persist_leftovers_locked() {
    if (runs.empty()) return;
    if (!outbox) {
      runs.clear();
      return;
    }
    std::vector<OutMessage> records;
    for (const Pending& p : runs) records.push_back(p.message);
    try {
      counters.dropped_run_records +=
          outbox->put_run_records(records, options.settings.outbox_run_records);
    } catch (const Error&) {
      for (Pending& p : runs) {
        if (p.spool) p.spool->keep = true;  // not handed on: the old files stay
      }
      counters.dropped_run_records += runs.size();
    }
    runs.clear();
  }

  // --- receiving ------------------------------------------------------------------------

  std::string threat_filter() const { return options.settings.subject_root() + ".threats.>"; }

  // Binds to this node's durable consumer, making it when missing. Messages are pushed to the
  // node's own delivery subject as fast as the node acknowledges them (at most kMaxUnacked
  // outstanding). (Pull requests that expire while the receiver is busy are not safe with the
  // C client of Debian 12, which corrupts its heap then; pushed messages have no such
  // requests.)
  detail::SubscriptionHandle subscribe() {
    link->ensure_streams(options.settings);
    const std::string durable = options.identity.node_id();
    const std::string filter = threat_filter();
    const std::string stream = options.settings.threat_stream();
    const std::string deliver = options.settings.subject_root() + ".deliver." + durable;
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = durable.c_str();
    config.DeliverSubject = deliver.c_str();
    config.DeliverPolicy = js_DeliverAll;
    // One acknowledgement per batch (its last message) covers the whole batch.
    config.AckPolicy = js_AckAll;
    config.AckWait = 30LL * 1000 * 1000 * 1000;
    config.MaxAckPending = kMaxUnacked;
    config.FilterSubject = filter.c_str();
    config.FlowControl = true;
    config.Heartbeat = 5LL * 1000 * 1000 * 1000;
    jsConsumerInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    // An existing consumer is kept as it is (it remembers where this node stopped reading).
    (void)js_AddConsumer(&info, link->js(), stream.c_str(), &config, nullptr, &code);
    jsConsumerInfo_Destroy(info);
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = stream.c_str();
    sub_options.Consumer = durable.c_str();
    sub_options.ManualAck = true;
    natsSubscription* raw = nullptr;
    const natsStatus status =
        js_SubscribeSync(&raw, link->js(), filter.c_str(), nullptr, &sub_options, &code);
    detail::SubscriptionHandle sub(raw);
    if (status != NATS_OK) detail::throw_nats("cannot read the threat stream", status, code);
    natsSubscription_SetPendingLimits(sub.get(), -1, -1);
    return sub;
  }

  // Waits up to `wait` for a message, then takes what else is already here, up to kBatch.
  // Returns the status of the first wait.
  static natsStatus next_batch(natsSubscription* sub, std::chrono::milliseconds wait,
                               std::vector<detail::MsgHandle>& batch) {
    natsMsg* raw = nullptr;
    const natsStatus status = natsSubscription_NextMsg(&raw, sub, wait.count());
    if (status != NATS_OK) return status;
    batch.emplace_back(raw);
    while (batch.size() < kBatch) {
      raw = nullptr;
      if (natsSubscription_NextMsg(&raw, sub, 0) != NATS_OK) break;
      batch.emplace_back(raw);
    }
    return NATS_OK;
  }

  static void count_refusal(Refusal refusal, Counters& counts) {
    switch (refusal) {
      case Refusal::MALFORMED:
        ++counts.dropped_malformed;
        break;
      case Refusal::BAD_SIGNATURE:
        ++counts.dropped_bad_signature;
        break;
      case Refusal::UNTRUSTED_KEY:
        ++counts.dropped_untrusted;
        break;
    }
  }

  // Turns one checked message into changes; false when it is not a message of ours.
  bool take(const OpenedMessage& m, ThreatChanges& changes) {
    if (m.kind == "threat") {
      ThreatBroadcast broadcast;
      try {
        broadcast = broadcast_from_json(m.body);
      } catch (const Error&) {
        return false;
      }
      if (broadcast.message_id != m.id) return false;
      if (reputation->withdrawn(m.id)) return true;  // marked false before it came back
      ReceivedThreat threat;
      threat.message_id = m.id;
      threat.node = m.node;
      threat.weight = reputation->score(m.node);
      threat.accepted = threat.weight >= kAcceptanceWeight;
      threat.received_at = common::now_seconds();
      threat.broadcast = std::move(broadcast);
      changes.added.push_back(std::move(threat));
      return true;
    }
    if (m.kind == "false_report") {
      const auto it = m.body.find("message_id");
      if (it == m.body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return false;
      }
      const std::string target = it->get<std::string>();
      std::optional<std::string> origin;
      auto same_batch =
          std::find_if(changes.added.begin(), changes.added.end(),
                       [&](const ReceivedThreat& t) { return t.message_id == target; });
      if (same_batch != changes.added.end()) {
        origin = same_batch->node;
        changes.added.erase(same_batch);
      } else {
        origin = options.sink->origin_of(target);
      }
      changes.withdrawn.push_back(target);
      if (origin) {
        // Counted once per report however often the verdict comes (a retried batch included);
        // the node's standing is handed on each time, which the sink takes idempotently.
        if (reputation->withdraw(target, *origin)) {
          reputation->adjust(*origin, -kContradictionPenalty);
        }
        const bool accepted = reputation->score(*origin) >= kAcceptanceWeight;
        changes.node_acceptance.emplace_back(*origin, accepted);
        for (ReceivedThreat& t : changes.added) {
          if (t.node != *origin) continue;
          t.weight = reputation->score(*origin);
          t.accepted = accepted;
        }
      }
      return true;
    }
    return false;
  }

  // Checks the signatures of a batch, on several cores when it is large enough to pay for the
  // threads (checking a signature costs about 0.1 ms, most of a message's cost).
  static std::vector<OpenResult> check_signatures(const std::vector<detail::MsgHandle>& batch) {
    std::vector<OpenResult> checked(batch.size());
    auto check = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        natsMsg* msg = batch[i].get();
        checked[i] = open_signed_message(std::string_view(
            natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
      }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts = batch.size() >= kParallelBatch ? std::min<std::size_t>(cores, 4) : 1;
    std::vector<std::thread> helpers;
    const std::size_t share = (batch.size() + parts - 1) / parts;
    for (std::size_t p = 1; p < parts; ++p) {
      helpers.emplace_back(check, p * share, std::min(batch.size(), (p + 1) * share));
    }
    check(0, std::min(batch.size(), share));
    for (std::thread& t : helpers) t.join();
    return checked;
  }

  // Checks a fetched batch and hands it to the sink; the batch is acknowledged only when the
  // sink took it. False when it must be tried again (the trusted keys could not be read, or the
  // sink failed): the caller keeps the batch and fetches nothing newer meanwhile, because one
  // acknowledgement covers every message before it.
  bool handle_batch(const std::vector<detail::MsgHandle>& batch, detail::TrustCache& trust) {
    ThreatChanges changes;
    std::vector<std::string> new_ids;
    Counters delta;
    std::vector<OpenResult> checked = check_signatures(batch);
    try {
      for (OpenResult& opened : checked) {
        if (opened.message && !trust.trusted(opened.message->key)) {
          opened.message.reset();
          opened.refusal = Refusal::UNTRUSTED_KEY;
        }
        if (!opened.message) {
          count_refusal(opened.refusal, delta);
          continue;
        }
        const OpenedMessage& m = *opened.message;
        if (seen.contains(m.id) ||
            std::find(new_ids.begin(), new_ids.end(), m.id) != new_ids.end()) {
          ++delta.duplicates;
          continue;
        }
        if (!take(m, changes)) {
          count_refusal(Refusal::MALFORMED, delta);
          continue;
        }
        new_ids.push_back(m.id);
        ++delta.received;
      }
      if (!changes.empty()) options.sink->apply(changes);
    } catch (const std::exception&) {
      return false;
    }
    for (const std::string& id : new_ids) seen.add(id);
    if (!batch.empty()) natsMsg_Ack(batch.back().get(), nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    counters += delta;
    return true;
  }

  bool receiver_should_stop() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  void pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, how_long, [&] { return stopping; });
  }

  void receive_loop() {
    detail::TrustCache trust(*link, options.settings.trust_bucket(),
                             options.identity.public_key_hex(), options.trust_recheck);
    detail::SubscriptionHandle sub;
    while (!receiver_should_stop()) {
      if (!link->connected()) {
        pause(100ms);
        continue;
      }
      if (!sub) {
        try {
          sub = subscribe();
        } catch (const Error&) {
          pause(500ms);
          continue;
        }
      }
      std::vector<detail::MsgHandle> batch;
      const natsStatus status = next_batch(sub.get(), kWait, batch);
      if (status == NATS_OK) {
        while (!handle_batch(batch, trust) && !receiver_should_stop()) pause(1s);
      }
      batch.clear();  // before the subscription they came from
      // A gap the client noticed is mended by the redelivery of what was not acknowledged.
      if (status == NATS_OK || status == NATS_TIMEOUT || status == NATS_MISMATCH) continue;
      // The link dropped, or the consumer or the stream is gone (a server that lost its store,
      // seen as missed heartbeats): bind again, making them anew when needed. The durable
      // consumer remembers where this node stopped reading.
      sub.reset();
      pause(200ms);
    }
  }
};

Exchange::Exchange(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  if (impl.options.settings.servers.empty()) {
    throw ValueError("the colony settings name no server");
  }
  if (impl.options.receive_threats && !impl.options.sink) {
    throw ValueError("receiving threats needs a threat sink");
  }
  if (impl.options.use_outbox) {
    impl.outbox = std::make_unique<detail::Outbox>(impl.options.paths.outbox);
  }
  impl.reputation =
      impl.options.use_outbox
          ? std::make_unique<components::detail::ReputationBook>(impl.options.paths.reputation)
          : std::make_unique<components::detail::ReputationBook>();
  impl.link = std::make_unique<detail::NatsLink>(impl.options.settings, impl.options.client_name,
                                                 detail::NatsLink::Mode::BACKGROUND, 2000ms);
  impl.sender = std::thread([&impl] { impl.send_loop(); });
  if (impl.options.receive_threats) impl.receiver = std::thread([&impl] { impl.receive_loop(); });
}

Exchange::~Exchange() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.stopping = true;
    impl.flush_deadline = Clock::now() + impl.options.close_flush;
    impl.changed.notify_all();
  }
  if (impl.receiver.joinable()) impl.receiver.join();
  if (impl.sender.joinable()) impl.sender.join();
  impl.link.reset();
}

std::string Exchange::publish_threat(const ThreatBroadcast& broadcast) {
  Impl& impl = *impl_;
  const std::string id = broadcast.message_id;
  // A kill reason may quote a command's bytes, which need not be UTF-8: they become U+FFFD, as
  // in the message id, which receivers recompute from the text they get.
  nlohmann::json body = nlohmann::json::parse(
      to_json(broadcast).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  impl.queue_report(
      {impl.subject("threats") + ".report", id,
       seal_message(impl.options.identity, "threat", id, body, common::now_seconds())});
  return id;
}

std::string Exchange::publish_false_report(const std::string& message_id,
                                           const std::string& reason) {
  Impl& impl = *impl_;
  if (message_id.empty()) throw ValueError("the report's message id is empty");
  // The id must not be foreseeable: the servers keep only the first message of an id, so any
  // client that may publish could otherwise take a verdict's id first and the verdict would be
  // acknowledged yet never stored. Repeats of one verdict cost its target's sender only once.
  const std::string id =
      common::sha256_hex("false_report\n" + message_id + "\n" + impl.options.identity.node_id() +
                         "\n" + common::uuid4_hex());
  const nlohmann::json body = {{"message_id", message_id}, {"reason", reason}};
  impl.queue_report(
      {impl.subject("threats") + ".verdict", id,
       seal_message(impl.options.identity, "false_report", id, body, common::now_seconds())});
  return id;
}

void Exchange::publish_run_record(const RunRecord& record) {
  Impl& impl = *impl_;
  static const std::set<std::string> kinds = {"start", "event", "violation", "end"};
  if (kinds.count(record.kind) == 0) {
    throw ValueError("run record kind must be start, event, violation or end, not '" + record.kind +
                     "'");
  }
  if (record.run_id.empty()) throw ValueError("run record without a run id");
  const nlohmann::json body = {{"run_id", record.run_id}, {"record", record.body}};
  const std::string id = common::uuid4_hex();
  OutMessage message{
      impl.subject("runs") + "." + record.kind, id,
      seal_message(impl.options.identity, "run_" + record.kind, id, body, common::now_seconds())};
  impl.queue_run_record(Pending{std::move(message), "", nullptr, 0});
}

LinkState Exchange::state() const {
  return impl_->link->connected() ? LinkState::ACTIVE : LinkState::CONNECTING;
}

std::string Exchange::connected_server() const {
  return impl_->link->server();
}

Counters Exchange::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}

std::size_t Exchange::pending() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reports.size() + impl_->runs.size() + (impl_->in_flight ? 1 : 0);
}

bool Exchange::wait_until_sent(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->queues_empty(); });
}

const NodeIdentity& Exchange::identity() const {
  return impl_->options.identity;
}

std::unique_ptr<Exchange> open_publishing_exchange(const ColonyPaths& paths,
                                                   const std::string& client_name,
                                                   std::chrono::milliseconds close_flush) {
  const ColonySettings settings = load_settings(paths);
  if (!settings.enabled()) return nullptr;
  Exchange::Options options;
  options.settings = settings;
  options.paths = paths;
  options.identity = NodeIdentity::load_or_create(paths.node_key);
  options.client_name = client_name + " " + options.identity.node_id();
  options.close_flush = close_flush;
  return std::make_unique<Exchange>(std::move(options));
}

std::size_t outbox_waiting(const ColonyPaths& paths) {
  return detail::count_waiting(paths.outbox);
}

Counters read_counters(const ColonyPaths& paths) {
  try {
    const auto text = common::read_file_if_exists(paths.counters, 1 << 20);
    if (!text) return {};
    const nlohmann::json doc = nlohmann::json::parse(*text);
    return doc.is_object() ? counters_from(doc) : Counters{};
  } catch (const std::exception&) {
    return {};
  }
}

void add_counters(const ColonyPaths& paths, const Counters& delta) {
  common::make_private_dirs(paths.colony_dir);
  common::FileLock lock(paths.counters + ".lock");
  Counters total = read_counters(paths);
  total += delta;
  common::write_file_atomically(paths.counters, counters_json(total).dump() + "\n");
}

}  // namespace zelto::components::colony
