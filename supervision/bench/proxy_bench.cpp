// The judging proxy against the loopback it stands in front of, side by side in one run:
// one stream's throughput, connection setup (connect, tunnel, one byte there and back), and a
// name lookup at the resolver. The judge of the plain figures answers at once, so they are
// the proxy's own cost; the "Judged" figures put every connection and its byte counts to a
// run's judge (the compiled policy's evaluator) and write each judgement to a run record, as a
// supervised run does.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../src/judging_proxy.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"
#include "zelto/supervision/judge.hpp"
#include "zelto/supervision/run_record.hpp"

namespace zs = zelto::supervision;

namespace {

class AllowAll : public zs::NetworkJudge {
 public:
  void judge(const zs::NetworkRequest&, std::function<void(zs::NetworkAnswer)> decide) override {
    decide({true, ""});
  }
  bool internal_address_allowed(const zs::NetworkRequest&,
                                const boost::asio::ip::address&) override {
    return true;
  }
  void refused(const zs::NetworkRequest&, const std::string&) override {}
  void unanswered(const zs::NetworkRequest&) override {}
  bool traffic(const zs::NetworkRequest&, std::uint64_t, std::uint64_t, bool) override {
    return true;
  }
};

// Judges as a supervised run does: the run's judge evaluates each connection (and its bytes)
// against a compiled policy that allows the upstream, and the run's record keeps every line.
class ByPolicy : public zs::NetworkJudge {
 public:
  ByPolicy() : home_(private_home()), judge_(allowing_upstream(), record()) {}
  ~ByPolicy() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  void judge(const zs::NetworkRequest& r, std::function<void(zs::NetworkAnswer)> decide) override {
    const zs::Judgement j = judge_.judge(event_for(r));
    decide({!j.violation, j.violation ? "not allowed" : ""});
  }
  bool internal_address_allowed(const zs::NetworkRequest&,
                                const boost::asio::ip::address&) override {
    return true;  // the policy names the upstream's loopback address
  }
  void refused(const zs::NetworkRequest&, const std::string&) override {}
  void unanswered(const zs::NetworkRequest&) override {}
  bool traffic(const zs::NetworkRequest& r, std::uint64_t egress, std::uint64_t ingress,
               bool) override {
    if (egress == 0 && ingress == 0) return true;
    zelto::policy::SyscallEvent event = event_for(r);
    event.details["egress_bytes"] = egress;
    event.details["ingress_bytes"] = ingress;
    return !judge_.judge(event).violation;
  }

 private:
  static std::string private_home() {
    char dir[] = "/tmp/zelto-proxy-bench.XXXXXX";
    const char* made = ::mkdtemp(dir);
    ::setenv("HOME", made != nullptr ? made : "/tmp", 1);
    return made != nullptr ? made : "";
  }
  static zelto::policy::CompiledPolicy allowing_upstream() {
    zelto::policy::SavedPolicy saved;
    saved.name = "bench";
    zelto::policy::SavedRule rule;
    rule.action = "ALLOW";
    rule.category = "net_connect";
    rule.pattern = "upstream.test";
    saved.rules.push_back(rule);
    return zelto::policy::compile_saved_policy(saved);
  }
  static std::shared_ptr<zs::RunRecord> record() {
    zs::RunStart start;
    start.command = "proxy bench";
    start.policy = "bench";
    return zs::RunRecord::create(start);
  }
  static zelto::policy::SyscallEvent event_for(const zs::NetworkRequest& r) {
    zelto::policy::SyscallEvent event;
    event.timestamp = 1.0;
    event.category = zelto::policy::SyscallCategory::NET_CONNECT;
    event.target = r.url;
    event.pid = 1;
    event.details = nlohmann::json::object();
    event.details["via"] = "connect";
    event.details["port"] = r.port;
    return event;
  }

  std::string home_;
  zs::RunJudge judge_;
};

int bound(const char* address, int type, std::uint16_t* port) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(s, 256);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

int dial(const char* address, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool read_n(int fd, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// An upstream on 127.0.0.2: for each connection, reads one byte; "s" makes it send kStream
// bytes, anything else is echoed.
constexpr std::size_t kStream = 256u << 20;

class Upstream {
 public:
  Upstream() : fd_(bound("127.0.0.2", SOCK_STREAM, &port_)) {
    thread_ = std::thread([this] {
      std::vector<char> data(1 << 20, 'x');
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char what;
        if (::read(c, &what, 1) == 1) {
          if (what == 's') {
            for (std::size_t sent = 0; sent < kStream;) {
              const ssize_t n = ::write(c, data.data(), data.size());
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
          } else {
            (void)!::write(c, &what, 1);
          }
        }
        ::close(c);
      }
    });
  }
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

template <typename Judge>
struct Setup {
  Upstream upstream;
  Judge judge;
  std::unique_ptr<zs::JudgingProxy> proxy;
  std::uint16_t proxy_port = 0, dns_port = 0;

  Setup() {
    zs::ProxyOptions options;
    options.name_map = zs::NameMap{{"upstream.test", {boost::asio::ip::make_address("127.0.0.2")}}};
    proxy = std::make_unique<zs::JudgingProxy>(judge, options);
    proxy->serve_proxy(bound("127.0.0.1", SOCK_STREAM, &proxy_port));
    proxy->serve_dns_udp(bound("127.0.0.1", SOCK_DGRAM, &dns_port));
  }

  // A connection to the upstream through a CONNECT tunnel, ready for data.
  int tunnel() {
    const int s = dial("127.0.0.1", proxy_port);
    const std::string request =
        "CONNECT upstream.test:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n";
    (void)!::write(s, request.data(), request.size());
    char reply[39];  // "HTTP/1.1 200 Connection established\r\n\r\n"
    if (!read_n(s, reply, sizeof reply)) {
      ::close(s);
      return -1;
    }
    return s;
  }
};

template <typename Judge = AllowAll>
Setup<Judge>& setup() {
  static Setup<Judge> s;
  return s;
}

// The upstream reached directly, or through the proxy with either judge.
enum class Path { DIRECT, PROXIED, JUDGED };

// Makes the path's proxy and upstream before anything is measured.
void prepare(Path path) {
  setup();
  if (path == Path::JUDGED) setup<ByPolicy>();
}

// Processor time of the whole process (the client, the upstream and the proxy threads), in
// microseconds: what a path costs apart from the machine's load, which shows in wall time.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void report_process_cpu(benchmark::State& state, double before) {
  state.counters["process_cpu_us"] =
      benchmark::Counter((process_cpu_us() - before) / static_cast<double>(state.iterations()));
}

int open_path(Path path) {
  switch (path) {
    case Path::DIRECT:
      return dial("127.0.0.2", setup().upstream.port());
    case Path::PROXIED:
      return setup().tunnel();
    case Path::JUDGED:
      return setup<ByPolicy>().tunnel();
  }
  return -1;
}

void transfer(benchmark::State& state, Path path) {
  std::vector<char> buffer(1 << 20);
  prepare(path);
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    const int s = open_path(path);
    (void)!::write(s, "s", 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(s, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(s);
    if (got != kStream) state.SkipWithError("stream cut short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
  report_process_cpu(state, cpu_before);
}

void DirectStream(benchmark::State& state) {
  transfer(state, Path::DIRECT);
}
void ProxiedStream(benchmark::State& state) {
  transfer(state, Path::PROXIED);
}
void JudgedStream(benchmark::State& state) {
  transfer(state, Path::JUDGED);
}
BENCHMARK(DirectStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProxiedStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JudgedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connection setup: from connect() to the first byte back from the server.
void setup_time(benchmark::State& state, Path path) {
  prepare(path);
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    const int s = open_path(path);
    char byte = 'e';
    (void)!::write(s, &byte, 1);
    if (!read_n(s, &byte, 1)) state.SkipWithError("no echo");
    ::close(s);
  }
  report_process_cpu(state, cpu_before);
}

void DirectConnect(benchmark::State& state) {
  setup_time(state, Path::DIRECT);
}
void ProxiedConnect(benchmark::State& state) {
  setup_time(state, Path::PROXIED);
}
void JudgedConnect(benchmark::State& state) {
  setup_time(state, Path::JUDGED);
}
BENCHMARK(DirectConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ProxiedConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(JudgedConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void DnsLookup(benchmark::State& state) {
  unsigned char query[512];
  struct __res_state res {};
  res_ninit(&res);
  const int n = res_nmkquery(&res, ns_o_query, "upstream.test", ns_c_in, ns_t_a, nullptr, 0,
                             nullptr, query, sizeof query);
  res_nclose(&res);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(setup().dns_port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char answer[512];
  for (auto _ : state) {
    (void)!::send(s, query, static_cast<std::size_t>(n), 0);
    if (::recv(s, answer, sizeof answer, 0) <= 0) state.SkipWithError("no answer");
  }
  ::close(s);
}
BENCHMARK(DnsLookup)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
