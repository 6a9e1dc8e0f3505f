// The colony's trusted keys as one receiver sees them: looked up in the trusted-keys bucket and
// remembered for a few seconds (a removal takes effect within `trusted_for`, an addition within
// kUntrustedFor). The node's own key is always trusted. Used by one thread.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "nats_link.hpp"

namespace zelto::components::colony::detail {

class TrustCache {
 public:
  static constexpr std::chrono::seconds kTrustedFor{5};
  static constexpr std::chrono::seconds kUntrustedFor{1};

  TrustCache(NatsLink& link, std::string bucket, std::string own_key,
             std::chrono::milliseconds trusted_for = kTrustedFor)
      : link_(link),
        bucket_(std::move(bucket)),
        own_key_(std::move(own_key)),
        trusted_for_(trusted_for) {}

  // Throws zelto::Error when the bucket cannot be read (the servers went away): the caller
  // must not take that as "untrusted".
  bool trusted(const std::string& public_key_hex);

 private:
  struct Entry {
    bool trusted = false;
    std::chrono::steady_clock::time_point until;
  };
  NatsLink& link_;
  std::string bucket_;
  std::string own_key_;
  std::chrono::milliseconds trusted_for_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zelto::components::colony::detail
