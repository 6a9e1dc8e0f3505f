// Load on one colony server: N simulated shields in this process, each with its own connection,
// node key and durable consumer, publish threat reports at a total rate for some seconds; every
// shield receives every report (its own included). Measured: delivery latency from the moment a
// report is made to the moment a shield's threat sink has it (p50, p99, max over all
// deliveries), achieved rates, and CPU time of this process (all simulated shields) and of the
// server, per report published and per delivery.
//
// The same reports, unsigned, then go through plain NATS publish/subscribe (no JetStream, no
// signature, no check), so the ratio of the two shows what signing, checking and the durable
// stream cost.
//
//   zelto_colony_load [--nodes 50] [--receivers 50] [--rate 5000] [--seconds 10] [--drain 60]
//                     [--mode both|colony|plain]
//
// With --receivers 1 only the first node reads: what one real shield sees when the whole
// colony publishes at the given rate (each real shield checks only its own copy).
//
// The server is started here (nats-server on a free loopback port, store in a temporary folder).
#include <nats/nats.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/components/colony/client.hpp"
#include "zelto/components/colony/exchange.hpp"
#include "zelto/components/dravel.hpp"

namespace zc = zelto::components;
namespace colony = zelto::components::colony;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int nodes = 50;
  int receivers = -1;  // nodes that read the stream (-1: all); the others only publish
  double rate = 5000;  // reports per second, all nodes together
  double seconds = 10;
  double drain = 60;  // longest wait for late deliveries after publishing stops
  std::string mode = "both";
};

// Latencies of every delivery, in milliseconds.
class Latencies {
 public:
  void add(double ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(ms);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }
  std::vector<double> sorted() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    return v;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<double> values_;
};

// Sums user and system time of this whole process, so the count covers every simulated shield
// together with the NATS library's threads; the microsecond parts are added before dividing by
// 1e6.
double cpu_seconds_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process from /proc/<pid>/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself hold spaces or ')', so the fields are split only
  // after the last ')'.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  // Skips the ") " after the name; fields[0] is then "state" (field 3), so field 14 lands at index
  // 11 and field 15 at index 12.
  std::size_t start = paren + 2;
  while (start < text.size()) {
    const std::size_t end = text.find(' ', start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  // /proc gives utime and stime in clock ticks; dividing by the tick rate gives seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// expected is published times the number of reading nodes; latencies is sorted ascending, so its
// last value is the maximum.
struct Result {
  std::string mode;
  std::size_t published = 0;
  std::size_t expected = 0;
  std::size_t delivered = 0;
  double publish_seconds = 0;
  double total_seconds = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  std::vector<double> latencies;
};

// Takes the value at floor(p * n), held at the last index: with 200 values p 0.99 picks index 198;
// with 100 values it picks index 99, the maximum; a single value serves every p.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t index =
      std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

// The rates divide by publish_seconds and total_seconds; total_seconds runs from the first publish
// to the end of the drain wait, so late deliveries lower the delivery rate.
void print_result(const Result& r) {
  const double deliveries = static_cast<double>(r.delivered);
  const double cpu = r.client_cpu + r.server_cpu;
  std::printf("%-7s published %zu in %.1f s (%.0f/s); delivered %zu of %zu (%.0f/s over %.1f s)\n",
              r.mode.c_str(), r.published, r.publish_seconds,
              static_cast<double>(r.published) / r.publish_seconds, r.delivered, r.expected,
              deliveries / r.total_seconds, r.total_seconds);
  std::printf("        latency to every node: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(r.latencies, 0.50), percentile(r.latencies, 0.99),
              r.latencies.empty() ? 0.0 : r.latencies.back());
  // CPU per delivery is printed as 0 when nothing arrived, so it never divides by zero.
  std::printf(
      "        CPU: shields %.2f s + server %.2f s = %.2f s; %.1f us per report published, "
      "%.2f us per delivery\n",
      r.client_cpu, r.server_cpu, cpu, 1e6 * cpu / static_cast<double>(r.published),
      deliveries > 0 ? 1e6 * cpu / deliveries : 0.0);
}

// The hash depends on node and index, so every report of a run differs from every other;
// created_at is the instant each latency is measured from.
zc::ThreatBroadcast report(int node, std::size_t index) {
  zc::ThreatBroadcast b;
  b.origin_node = "bench_" + std::to_string(node);
  b.created_at = zelto::common::now_seconds();
  b.threat_hash = zelto::common::sha256_hex(std::to_string(node) + "/" + std::to_string(index));
  b.threat_label = "Killed task: code_execution";
  b.threat_type = "runtime_kill";
  b.severity = 0.8;
  b.feature_vector.assign(15, 0.0);
  b.kill_reason = "['Timeout exceeded: 30.0s']";
  b.content_sha256 = b.threat_hash;
  b.message_id = zc::broadcast_message_id(b);
  return b;
}

// Paces `total` calls of `publish(node, index)` over `seconds`, round robin over the nodes.
template <class Publish>
double paced(std::size_t total, double seconds, int nodes, Publish publish) {
  const auto start = Clock::now();
  // Due times are offsets from the start, not from the previous call, so a late call does not push
  // the later ones back: with 50000 reports over 10 s each is due 0.2 ms after the last, and calls
  // that fall behind run at once until the schedule is met again.
  const double interval = seconds / static_cast<double>(total);
  for (std::size_t i = 0; i < total; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(interval * static_cast<double>(i)));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    // Round robin: with 50 nodes, report 123 is sent by node 23.
    publish(static_cast<int>(i % static_cast<std::size_t>(nodes)), i);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class LatencySink final : public colony::ThreatSink {
 public:
  explicit LatencySink(Latencies& latencies) : latencies_(latencies) {}
  // Called once per batch; every threat added in the batch counts as one delivery, timed against
  // the moment its report was made.
  void apply(const colony::ThreatChanges& changes) override {
    const double now = zelto::common::now_seconds();
    for (const auto& t : changes.added) latencies_.add(1000.0 * (now - t.broadcast.created_at));
  }
  // The sink keeps no reports, so it knows no origin.
  std::optional<std::string> origin_of(const std::string&) override { return std::nullopt; }

 private:
  Latencies& latencies_;
};

Result run_colony(const Options& o, zelto::testing::NatsServer& server, const fs::path& root) {
  colony::ColonySettings settings;
  settings.servers = {server.url()};
  settings.threats_max_mb = 4096;
  Latencies latencies;
  std::vector<std::unique_ptr<colony::Exchange>> nodes;
  {
    std::unique_ptr<colony::ColonyClient> admin;
    // The server may still be starting: each try waits up to 1 s and failures are retried 100 ms
    // apart, giving up with the error after about a hundred tries.
    for (int attempt = 0; !admin; ++attempt) {
      try {
        admin = std::make_unique<colony::ColonyClient>(settings, 1s);
      } catch (const std::exception&) {
        if (attempt > 100) throw;
        std::this_thread::sleep_for(100ms);
      }
    }
    for (int i = 0; i < o.nodes; ++i) {
      colony::Exchange::Options eo;
      eo.settings = settings;
      eo.paths = colony::ColonyPaths::for_home((root / ("node" + std::to_string(i))).string());
      eo.identity = colony::NodeIdentity::generate();
      // Only the first o.receivers nodes get a durable consumer and a sink; the rest only publish.
      eo.receive_threats = i < o.receivers;
      eo.use_outbox = false;
      if (eo.receive_threats) eo.sink = std::make_shared<LatencySink>(latencies);
      // Keeps the destructor's wait for queued messages short when the nodes are torn down after
      // measuring.
      eo.close_flush = 100ms;
      // Each key is trusted before its Exchange exists, so that node's reports are not refused as
      // untrusted by the receivers.
      admin->trust(eo.identity.public_key_hex(), "bench");
      nodes.push_back(std::make_unique<colony::Exchange>(std::move(eo)));
    }
  }
  // Every node receives one report before measuring: connected, consumers in place.
  nodes[0]->publish_threat(report(0, 999999999));
  const auto ready_deadline = Clock::now() + 60s;
  while (latencies.count() < static_cast<std::size_t>(o.receivers) &&
         Clock::now() < ready_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Drops the warm-up deliveries so they do not enter the percentiles.
  latencies.clear();

  Result r;
  r.mode = "colony";
  // The count is truncated: 5000 reports/s for 10 s give 50000, and with 50 readers 2500000
  // deliveries are expected.
  r.published = static_cast<std::size_t>(o.rate * o.seconds);
  r.expected = r.published * static_cast<std::size_t>(o.receivers);
  // Both CPU readings span publishing and the drain wait, but not the setup above or the teardown
  // below.
  const double client_before = cpu_seconds_self();
  const double server_before = cpu_seconds_of(server.pid());
  const auto start = Clock::now();
  r.publish_seconds = paced(r.published, o.seconds, o.nodes, [&](int node, std::size_t i) {
    nodes[static_cast<std::size_t>(node)]->publish_threat(report(node, i));
  });
  const auto drain_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.drain));
  // Stops as soon as every expected delivery arrived, else at the drain deadline, so missing
  // deliveries show as delivered below expected.
  while (latencies.count() < r.expected && Clock::now() < drain_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  r.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.client_cpu = cpu_seconds_self() - client_before;
  r.server_cpu = cpu_seconds_of(server.pid()) - server_before;
  r.latencies = latencies.sorted();
  r.delivered = r.latencies.size();
  // The exchanges are destroyed only after the readings, so their shutdown is not counted.
  nodes.clear();
  return r;
}

struct PlainNode {
  natsConnection* connection = nullptr;
  natsSubscription* subscription = nullptr;
};

// Called by the NATS library for each message of a subscription; closure is the Latencies of
// run_plain.
void on_plain_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const double now = zelto::common::now_seconds();
  const char* data = natsMsg_GetData(msg);
  // The JSON text carries "created_at": <seconds>.
  const char* at = std::strstr(data, "\"created_at\":");
  if (at != nullptr) {
    // Skips the 13 characters of "created_at": and reads the number after them; a message without
    // that key is not counted.
    static_cast<Latencies*>(closure)->add(1000.0 * (now - std::strtod(at + 13, nullptr)));
  }
  // The callback owns the message and has to destroy it.
  natsMsg_Destroy(msg);
}

Result run_plain(const Options& o, zelto::testing::NatsServer& server) {
  Latencies latencies;
  std::vector<PlainNode> nodes(static_cast<std::size_t>(o.nodes));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    PlainNode& n = nodes[i];
    if (natsConnection_ConnectTo(&n.connection, server.url().c_str()) != NATS_OK) {
      throw std::runtime_error("plain NATS setup failed");
    }
    // Only the first o.receivers connections subscribe; every connection publishes.
    if (static_cast<int>(i) < o.receivers &&
        (natsConnection_Subscribe(&n.subscription, n.connection, "bench.plain", on_plain_message,
                                  &latencies) != NATS_OK ||
         natsSubscription_SetPendingLimits(n.subscription, -1, -1) != NATS_OK)) {
      throw std::runtime_error("plain NATS setup failed");
    }
    // The flush makes sure the server has the subscription before publishing starts, so no early
    // report is missed.
    natsConnection_Flush(n.connection);
  }
  Result r;
  r.mode = "plain";
  r.published = static_cast<std::size_t>(o.rate * o.seconds);
  r.expected = r.published * static_cast<std::size_t>(o.receivers);
  const double client_before = cpu_seconds_self();
  const double server_before = cpu_seconds_of(server.pid());
  const auto start = Clock::now();
  r.publish_seconds = paced(r.published, o.seconds, o.nodes, [&](int node, std::size_t i) {
    // The same report as the colony run, turned into JSON text with no signature or stream.
    const std::string text = zc::to_json(report(node, i)).dump();
    natsConnection_Publish(nodes[static_cast<std::size_t>(node)].connection, "bench.plain",
                           text.data(), static_cast<int>(text.size()));
  });
  // Pushes out whatever each connection still buffers before the drain wait starts.
  for (auto& n : nodes) natsConnection_Flush(n.connection);
  const auto drain_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.drain));
  while (latencies.count() < r.expected && Clock::now() < drain_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  r.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.client_cpu = cpu_seconds_self() - client_before;
  r.server_cpu = cpu_seconds_of(server.pid()) - server_before;
  // Subscriptions are destroyed before their connections; publish-only nodes have none.
  for (auto& n : nodes) {
    if (n.subscription != nullptr) natsSubscription_Destroy(n.subscription);
    natsConnection_Destroy(n.connection);
  }
  r.latencies = latencies.sorted();
  r.delivered = r.latencies.size();
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  // Options come as key and value pairs; any unknown key stops the run with an error.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--nodes")
      o.nodes = std::stoi(value);
    else if (key == "--receivers")
      o.receivers = std::stoi(value);
    else if (key == "--rate")
      o.rate = std::stod(value);
    else if (key == "--seconds")
      o.seconds = std::stod(value);
    else if (key == "--drain")
      o.drain = std::stod(value);
    else if (key == "--mode")
      o.mode = value;
    else
      throw std::runtime_error("unknown option " + key);
  }
  // The default -1, or more readers than nodes, means every node reads.
  if (o.receivers < 0 || o.receivers > o.nodes) o.receivers = o.nodes;
  if (o.nodes < 1 || o.receivers < 1 || o.rate <= 0 || o.seconds <= 0) {
    throw std::runtime_error("bad options");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (!zelto::testing::NatsServer::available()) {
      std::cerr << "nats-server is not installed (make deps)\n";
      return 1;
    }
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the folder's name.
    char pattern[] = "/tmp/zelto-colony-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    const fs::path root = pattern;
    // Deliveries per second are the rate times the number of readers: 5000 reports/s to 50 readers
    // make 250000.
    std::printf("%d nodes (%d reading), %.0f reports/s for %.0f s (%.0f deliveries/s), %u cores\n",
                o.nodes, o.receivers, o.rate, o.seconds, o.rate * o.receivers,
                std::thread::hardware_concurrency());
    {
      // One server, with its store under the temporary folder, serves both runs; the plain run
      // goes first.
      zelto::testing::NatsServer server(root / "server");
      if (o.mode == "both" || o.mode == "plain") print_result(run_plain(o, server));
      if (o.mode == "both" || o.mode == "colony") print_result(run_colony(o, server, root));
    }
    // The server's scope has ended, so it is stopped before its store is removed.
    fs::remove_all(root);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
