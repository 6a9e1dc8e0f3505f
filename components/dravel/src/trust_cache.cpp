/*
 * Answers one trust question from a per-key cache and asks the bucket only when the entry has
 * expired. A key found in the bucket is cached as trusted for trusted_for_, and a missing one as
 * untrusted for kUntrustedFor. Other read errors throw without caching, and the cache is cleared
 * once it holds over 4096 keys.
 */
#include "trust_cache.hpp"

namespace zelto::components::colony::detail {

bool TrustCache::trusted(const std::string& public_key_hex) {
  if (public_key_hex == own_key_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (auto it = entries_.find(public_key_hex); it != entries_.end() && it->second.until > now) {
    return it->second.trusted;
  }
  kvEntry* raw = nullptr;
  const natsStatus status = kvStore_Get(&raw, link_.bucket(bucket_), public_key_hex.c_str());
  KvEntryHandle entry(raw);
  if (status != NATS_OK && status != NATS_NOT_FOUND) {
    throw_nats("cannot read the trusted keys", status);
  }
  const bool trusted = status == NATS_OK;
  if (entries_.size() > 4096) entries_.clear();
  entries_[public_key_hex] = {trusted, trusted ? now + trusted_for_ : now + kUntrustedFor};
  return trusted;
}

}  // namespace zelto::components::colony::detail
