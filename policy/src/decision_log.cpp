/*
 * Holds policy decisions in a list of separately allocated chunks that are never moved or resized,
 * so the reference push_back returns stays valid while the log lives. Each chunk records the log
 * index of its first item, which lets operator[] find an item by binary search over the chunks.
 * Chunk sizes double from 16 items until they reach one 2 MiB, huge-page-aligned block, and every
 * later chunk has that size. release() destroys the constructed items and frees each block, and it
 * is the only place memory is returned.
 */
#include "zelto/policy/decision_log.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace zelto::policy {
namespace {

constexpr std::size_t kFirstChunkItems = 16;
// The size of a huge page on x86-64 and arm64 with 4 KiB base pages.
constexpr std::size_t kLargeChunkBytes = std::size_t{2} << 20;
// The item count at which chunk growth stops doubling and switches to fixed large blocks.
constexpr std::size_t kLargeChunkItems = kLargeChunkBytes / sizeof(PolicyDecision);

}  // namespace

DecisionLog::DecisionLog(const DecisionLog& other) {
  for (const PolicyDecision& d : other) push_back(PolicyDecision(d));
}

DecisionLog::DecisionLog(DecisionLog&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
  // A moved-from vector is only guaranteed valid, not empty, so it is cleared to keep the source's
  // destructor from freeing the chunks it gave away.
  other.chunks_.clear();
}

DecisionLog& DecisionLog::operator=(DecisionLog other) noexcept {
  std::swap(chunks_, other.chunks_);
  std::swap(size_, other.size_);
  return *this;
}

DecisionLog::~DecisionLog() {
  release();
}

void DecisionLog::release() noexcept {
  for (Chunk& chunk : chunks_) {
    // Only the first `used` slots were constructed; the rest is raw memory and must not be
    // destroyed.
    std::destroy_n(chunk.items, chunk.used);
    if (chunk.large) {
      ::operator delete (static_cast<void*>(chunk.items), std::align_val_t{kLargeChunkBytes});
    } else {
      ::operator delete(static_cast<void*>(chunk.items));
    }
  }
  chunks_.clear();
  size_ = 0;
}

void DecisionLog::add_chunk() {
  chunks_.reserve(chunks_.size() + 1);  // so the push below cannot throw after allocating
  const std::size_t wanted = chunks_.empty() ? kFirstChunkItems : chunks_.back().capacity * 2;
  // `first` is set to the current size, the log index this chunk's first item will get.
  Chunk chunk{nullptr, wanted, 0, size_, false};
  if (wanted >= kLargeChunkItems) {
    chunk.capacity = kLargeChunkItems;
    chunk.large = true;
    void* memory = ::operator new (kLargeChunkBytes, std::align_val_t{kLargeChunkBytes});
    // Advice only: where huge pages are unavailable the chunk simply uses small pages.
    ::madvise(memory, kLargeChunkBytes, MADV_HUGEPAGE);
    chunk.items = static_cast<PolicyDecision*>(memory);
  } else {
    chunk.items = static_cast<PolicyDecision*>(::operator new(wanted * sizeof(PolicyDecision)));
  }
  chunks_.push_back(chunk);
}

const PolicyDecision& DecisionLog::push_back(PolicyDecision&& decision) {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) add_chunk();
  Chunk& chunk = chunks_.back();
  PolicyDecision* slot =
      ::new (static_cast<void*>(chunk.items + chunk.used)) PolicyDecision(std::move(decision));
  ++chunk.used;
  ++size_;
  return *slot;
}

const PolicyDecision& DecisionLog::operator[](std::size_t index) const {
  // Finds the first chunk whose first index exceeds `index`. With chunks starting at 0, 16 and 48,
  // index 20 stops at 48, so the chunk before it (first 16) holds the item in slot 4.
  const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                                      [](std::size_t i, const Chunk& c) { return i < c.first; });
  const Chunk& chunk = *std::prev(after);
  return chunk.items[index - chunk.first];
}

}  // namespace zelto::policy
