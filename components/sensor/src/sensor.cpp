// The behaviour sensor's factory and the object behind it.
#include "zelto/components/sensor.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "enclosure.hpp"
#include "guard/landlock_envelope.hpp"
#include "hidden_paths.hpp"
#include "zelto/common/component_entry.hpp"

namespace zelto::components {

namespace {

// Enclosures made ahead of need by one background thread, handed out one per run.
class Standby {
 public:
  Standby() = default;
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  ~Standby() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wanted_ = 0;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    // The enclosures not taken end here, with their processes.
  }

  void keep(std::size_t count, bool refill) {
    std::deque<std::unique_ptr<enclosure::ReadyEnclosure>> unneeded;
    {
      std::lock_guard lock(mutex_);
      wanted_ = count;
      refill_ = refill;
      failed_ = false;
      while (ready_.size() > wanted_) {
        unneeded.push_back(std::move(ready_.back()));
        ready_.pop_back();
      }
      if (wanted_ > 0 && !worker_.joinable()) {
        // The worker takes no signal: the process's own threads decide how those are handled.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        worker_ = std::thread([this] { work(); });
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      }
    }
    changed_.notify_all();
  }

  std::size_t ready(double wait_seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, wait_seconds)),
                      [&] { return failed_ || ready_.size() >= wanted_; });
    return ready_.size();
  }

  // A ready enclosure, or none. One still being made is waited for: it was begun earlier than
  // a start could begin its own.
  std::unique_ptr<enclosure::ReadyEnclosure> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || !making_ || wanted_ == 0; });
    // A failure to make one ahead is tried again after each start of a process that keeps
    // one ready (the start itself has reported what was wrong).
    if (refill_) failed_ = false;
    if (ready_.empty()) {
      lock.unlock();
      changed_.notify_all();
      return nullptr;
    }
    auto ready = std::move(ready_.front());
    ready_.pop_front();
    if (!refill_ && wanted_ > 0) --wanted_;
    lock.unlock();
    changed_.notify_all();
    return ready;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || (!failed_ && ready_.size() < wanted_); });
      if (stopping_) return;
      making_ = true;
      lock.unlock();
      std::unique_ptr<enclosure::ReadyEnclosure> made;
      try {
        made = enclosure::prepare();
      } catch (const std::exception&) {
        // Starts make their own, and report why that fails; no retrying in a loop here.
      }
      lock.lock();
      making_ = false;
      if (made && ready_.size() < wanted_) {
        ready_.push_back(std::move(made));
      } else if (!made) {
        failed_ = true;
      }
      changed_.notify_all();
      if (made) {
        // Not wanted any more: torn down without the lock held.
        lock.unlock();
        made.reset();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<enclosure::ReadyEnclosure>> ready_;
  std::size_t wanted_ = 0;
  bool refill_ = false;
  bool making_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

class Sensor final : public ZeltoSensorV2 {
 public:
  std::string name() const override { return "ZeltoSensorV2"; }

  EnclosureSupport enclosure_support() override {
    std::lock_guard lock(mutex_);
    if (!support_) support_ = enclosure::probe();
    return *support_;
  }

  EnvelopeReport envelope_support(const EnvelopeDescription& envelope) override {
    try {
      return guard::LandlockEnvelope(envelope).report();
    } catch (const std::exception& e) {
      EnvelopeReport report;
      report.abi = guard::landlock_abi();
      report.not_enforced.push_back(std::string("the envelope (") + e.what() + ")");
      return report;
    }
  }

  std::unique_ptr<Enclosure> enclose(const EnclosurePlan& plan) override {
    return enclosure::start(plan, standby_.take());
  }

  void prepare_enclosures(std::size_t count, bool refill) override { standby_.keep(count, refill); }

  std::size_t enclosures_ready(double wait_seconds) override {
    return standby_.ready(wait_seconds);
  }

  std::vector<std::string> standard_hidden_paths(
      const std::vector<std::string>& environment) const override {
    enclosure::make_own_folder();
    return enclosure::existing(enclosure::standard_hidden_paths(environment));
  }

 private:
  std::mutex mutex_;
  std::optional<EnclosureSupport> support_;
  Standby standby_;
};

}  // namespace

}  // namespace zelto::components

ZELTO_COMPONENT_ENTRY(sensor, zelto::components::kSensorInterfaceVersion)
ZELTO_COMPONENT_FACTORY(zelto_sensor_create, zelto::components::ZeltoSensorV2,
                        std::make_unique<zelto::components::Sensor>())
