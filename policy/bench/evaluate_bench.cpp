// Throughput and memory of PolicyEvaluator::evaluate on the web_scrape template over a mixed
// stream: allowed and refused connections, writes inside and outside /tmp, sensitive reads
// and DNS lookups under the rate limit. The decision log is on, as in real use.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "zelto/policy/evaluator.hpp"
#include "zelto/policy/templates.hpp"

namespace {

using zelto::policy::Policy;
using zelto::policy::PolicyEvaluator;
using zelto::policy::PolicyTemplates;
using zelto::policy::SyscallCategory;
using zelto::policy::SyscallEvent;

constexpr int kBatch = 100'000;

// Events 0.5 s apart; one in eight is a DNS lookup, i.e. 15 per minute, under the
// template's limit of 30 per 60 s. With `distinct_targets` every URL and path carries the
// event's number, so no two events share a target text (the worst case for the log's
// memory); otherwise the eight targets repeat, as an agent's hosts and files do.
std::vector<SyscallEvent> mixed_stream(int count, bool distinct_targets = false) {
  const std::vector<std::pair<SyscallCategory, std::string>> kinds{
      {SyscallCategory::NET_CONNECT, "https://example.com/catalog/page/17"},
      {SyscallCategory::NET_CONNECT, "https://api.example.com:8443/v1/items?page=3"},
      {SyscallCategory::NET_CONNECT, "https://evil.test/?u=https://example.com"},
      {SyscallCategory::FILE_WRITE, "/tmp/scrape/results-0001.json"},
      {SyscallCategory::FILE_WRITE, "/home/agent/.bashrc"},
      {SyscallCategory::FILE_READ, "/etc/passwd"},
      {SyscallCategory::NET_DNS, "example.com"},
      {SyscallCategory::FILE_READ, "/tmp/scrape/config.json"},
  };
  std::vector<SyscallEvent> events;
  events.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto& [category, target] = kinds[i % kinds.size()];
    std::string text = target;
    if (distinct_targets && category != SyscallCategory::NET_DNS) {
      text += (category == SyscallCategory::NET_CONNECT ? "&n=" : ".") + std::to_string(i);
    }
    events.push_back(SyscallEvent{1'700'000'000.0 + i * 0.5, category, std::move(text), 4242});
  }
  return events;
}

Policy web_scrape() {
  return PolicyTemplates::web_scrape({{"example.com", "api.example.com"}});
}

// One evaluator for the whole run, as in a real stream: the log only grows, so this includes
// the first touch of every new page of the log. Bounded to 1.6 million decisions. Argument:
// 1 when no two events share a target text.
void BM_EvaluateGrowingLog(benchmark::State& state) {
  const std::vector<SyscallEvent> events = mixed_stream(kBatch, state.range(0) != 0);
  PolicyEvaluator evaluator(std::make_shared<Policy>(web_scrape()));
  std::vector<SyscallEvent> batch;
  double shift = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Later batches continue the stream in time, so rate windows keep working. Making and
    // freeing the caller's events is not part of judging them.
    batch = events;
    for (auto& e : batch) e.timestamp += shift;
    shift += kBatch * 0.5;
    state.ResumeTiming();
    for (const auto& event : batch) benchmark::DoNotOptimize(evaluator.evaluate(event).verdict);
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateGrowingLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(16);

// A fresh evaluator per batch of events, on a heap that keeps freed memory (as a
// long-running process's heap does once it has grown): the steady cost of judging and
// logging without the page faults of fresh memory.
void BM_EvaluateMixedStream(benchmark::State& state) {
  const std::vector<SyscallEvent> events = mixed_stream(kBatch);
  auto policy = std::make_shared<Policy>(web_scrape());
  std::size_t kills = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto evaluator = std::make_unique<PolicyEvaluator>(policy);
    state.ResumeTiming();
    for (const auto& event : events) {
      const auto& d = evaluator->evaluate(event);
      kills += d.verdict == zelto::policy::Verdict::KILL;
    }
    state.PauseTiming();
    evaluator.reset();  // freeing the log is not part of judging
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(kills);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateMixedStream)->Unit(benchmark::kMillisecond);

// Memory held per logged decision: the growth of the allocator's in-use bytes (heap and
// separately mapped blocks, where the log's large chunks live) across a batch of
// evaluations, divided by the batch size. Argument: 1 when no two events share a target text.
std::size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_LogMemoryPerDecision(benchmark::State& state) {
  const std::vector<SyscallEvent> events = mixed_stream(kBatch, state.range(0) != 0);
  auto policy = std::make_shared<Policy>(web_scrape());
  double per_decision = 0;
  for (auto _ : state) {
    PolicyEvaluator evaluator(policy);
    evaluator.evaluate(events[0]);  // warm the pattern caches and first allocations
    const std::size_t before = allocated_bytes();
    for (int i = 1; i < kBatch; ++i) evaluator.evaluate(events[i]);
    const std::size_t after = allocated_bytes();
    per_decision = static_cast<double>(after - before) / (kBatch - 1);
    benchmark::DoNotOptimize(evaluator.event_log().size());
  }
  state.counters["bytes_per_decision"] = per_decision;
}
BENCHMARK(BM_LogMemoryPerDecision)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the heap instead of returning it to the system after each batch.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
