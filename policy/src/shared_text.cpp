// SharedText, EventDetails and EventRecord: the compact, immutable copies a logged decision
// keeps of its reason and event.
#include <atomic>
#include <cstring>
#include <new>

#include "zelto/common/errors.hpp"
#include "zelto/policy/model.hpp"

namespace zelto::policy {

// One allocation per distinct text: the count, the size and the bytes (NUL-terminated).
struct SharedText::Rep {
  std::atomic<std::size_t> refs;
  std::size_t size;
  char* chars() { return reinterpret_cast<char*>(this + 1); }
};

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;  // the empty text needs no buffer
  void* memory = ::operator new(sizeof(Rep) + text.size() + 1);
  rep_ = ::new (memory) Rep{{1}, text.size()};
  std::memcpy(rep_->chars(), text.data(), text.size());
  rep_->chars()[text.size()] = '\0';
}

SharedText::SharedText(const SharedText& other) noexcept : rep_(other.rep_) {
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedText::~SharedText() {
  // The last owner frees; acquire/release orders every owner's reads before the free.
  if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(static_cast<void*>(rep_));
  }
}

std::string_view SharedText::view() const noexcept {
  if (rep_ == nullptr) return {};
  return {rep_->chars(), rep_->size};
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
  return out << text.view();
}

void to_json(nlohmann::json& out, const SharedText& text) {
  out = text.view();
}

void to_json(nlohmann::ordered_json& out, const SharedText& text) {
  out = text.view();
}

namespace {
const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}
}  // namespace

EventDetails::EventDetails(const nlohmann::json& details) {
  if (!details.is_object()) {
    throw TypeError(std::string("event details must be a map, not ") + details.type_name());
  }
  if (!details.empty()) value_ = std::make_shared<const nlohmann::json>(details);
}

const nlohmann::json& EventDetails::get() const noexcept {
  return value_ ? *value_ : empty_object();
}

SyscallEvent EventRecord::to_event() const {
  return SyscallEvent{timestamp, category, target.str(), pid, details.get()};
}

}  // namespace zelto::policy
