// DecisionLog: the evaluator's append-only record of its decisions.
//
// A decision never moves once appended, so a reference to it stays valid for the log's life.
// Storage grows in chunks that double in size up to 2 MiB and then stay at 2 MiB; those are
// aligned so the kernel may back them with huge pages, which makes a long stream pay one page
// fault per 2 MiB of log instead of one per 4 KiB. Not thread-safe: one caller at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

class DecisionLog {
  struct Chunk {
    PolicyDecision* items;
    std::size_t capacity;
    std::size_t used;
    std::size_t first;  // index in the log of items[0]
    bool large;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PolicyDecision;
    using difference_type = std::ptrdiff_t;
    using pointer = const PolicyDecision*;
    using reference = const PolicyDecision&;

    const_iterator() = default;
    reference operator*() const { return (*chunks_)[chunk_].items[item_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++item_ == (*chunks_)[chunk_].used) {
        ++chunk_;
        item_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return chunk_ == other.chunk_ && item_ == other.item_;
    }

   private:
    friend class DecisionLog;
    const_iterator(const std::vector<Chunk>* chunks, std::size_t chunk, std::size_t item)
        : chunks_(chunks), chunk_(chunk), item_(item) {}
    const std::vector<Chunk>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t item_ = 0;
  };
  using value_type = PolicyDecision;
  using iterator = const_iterator;

  DecisionLog() = default;
  DecisionLog(const DecisionLog& other);
  DecisionLog(DecisionLog&& other) noexcept;
  DecisionLog& operator=(DecisionLog other) noexcept;
  ~DecisionLog();

  // Appends `decision` and returns the stored one.
  const PolicyDecision& push_back(PolicyDecision&& decision);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The decision at `index` (< size()); costs a search over the chunks.
  const PolicyDecision& operator[](std::size_t index) const;
  const PolicyDecision& front() const { return chunks_.front().items[0]; }
  const PolicyDecision& back() const {
    const Chunk& last = chunks_.back();
    return last.items[last.used - 1];
  }
  const_iterator begin() const { return {&chunks_, 0, 0}; }
  const_iterator end() const { return {&chunks_, chunks_.size(), 0}; }

 private:
  void add_chunk();
  void release() noexcept;

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

}  // namespace zelto::policy
