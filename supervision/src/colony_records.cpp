#include "zelto/supervision/colony_records.hpp"

#include "zelto/components/colony/exchange.hpp"

namespace zelto::supervision {

namespace {

namespace colony = components::colony;

// A summary holds the agent's command line, whose bytes need not be UTF-8: they become U+FFFD
// (as in the local record) rather than costing the colony the run's start or end.
nlohmann::json plain_json(const nlohmann::ordered_json& summary) {
  return nlohmann::json::parse(
      summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

class ColonyRecordSink final : public RunRecordSink {
 public:
  explicit ColonyRecordSink(std::unique_ptr<colony::Exchange> exchange)
      : exchange_(std::move(exchange)) {}

  void started(const std::string& run_id, const nlohmann::ordered_json& summary) override {
    exchange_->publish_run_record({run_id, "start", plain_json(summary)});
  }

  void event(const std::string& run_id, const std::string& line, bool violation) override {
    exchange_->publish_run_record(
        {run_id, violation ? "violation" : "event", nlohmann::json::parse(line)});
  }

  void ended(const std::string& run_id, const nlohmann::ordered_json& summary) override {
    exchange_->publish_run_record({run_id, "end", plain_json(summary)});
  }

 private:
  std::unique_ptr<colony::Exchange> exchange_;
};

}  // namespace

std::shared_ptr<RunRecordSink> colony_run_record_sink() {
  try {
    // A short wait at the end: what is left goes to the outbox for the colony agent, so a
    // console replacing its run never stalls on servers that are away.
    auto exchange = colony::open_publishing_exchange(colony::ColonyPaths::current(), "zelto run",
                                                     std::chrono::milliseconds(500));
    if (!exchange) return nullptr;
    return std::make_shared<ColonyRecordSink>(std::move(exchange));
  } catch (const std::exception&) {
    return nullptr;  // a colony that cannot be reached or read never stops a run
  }
}

}  // namespace zelto::supervision
