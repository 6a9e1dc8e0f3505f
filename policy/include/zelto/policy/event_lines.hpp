// Event lines read and decision lines written at speed, without JSON trees: what
// `zelto policy eval` runs on, and how a supervised run writes its record. The texts are
// those of event_json.hpp.
//
//   EventLineReader reader;
//   SyscallEvent event;
//   reader.read(R"({"timestamp": 1.5, "category": "net_dns", "target": "a.example"})", event);
//   std::string out;
//   append_decision_line(out, evaluator.judge(event), event);
//
// An EventLineReader keeps its parse buffers from line to line and serves one thread at a
// time; separate readers may run concurrently. append_decision_line is a pure function.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "zelto/policy/model.hpp"

namespace zelto::policy {

struct Judgement;

// Reads one event per line with every check event_from_json_text makes, and accepts exactly
// the lines it accepts: the line is one JSON object and nothing else; "timestamp" is a finite
// number, "category" a category value, "target" text, "pid" an integer within 64 bits or
// null, "details" an object; no object anywhere holds a key twice; containers nest at most
// kMaxDepth deep (the event counts); the text is valid UTF-8. Keys the event does not know
// are checked as JSON and otherwise ignored.
//
// Errors: zelto::JsonParseError for text that is not JSON (the message says what is wrong in
// plain words), zelto::ValueError for a duplicate key, a nesting too deep, a line over
// kMaxLineBytes, a timestamp that is not finite or a pid out of range, zelto::TypeError for a
// value of the wrong type, zelto::KeyError (message: the key) for a missing key and
// zelto::LookupError for an unknown category. After an error `event` holds unspecified values.
class EventLineReader {
 public:
  // Readable bytes required after a line given to read_padded; their content does not matter.
  static constexpr std::size_t kPadding = 64;
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;
  static constexpr int kMaxDepth = 32;

  EventLineReader();
  ~EventLineReader();
  EventLineReader(const EventLineReader&) = delete;
  EventLineReader& operator=(const EventLineReader&) = delete;

  // Reads `line` into `event`, reusing the storage of its target and details.
  void read(std::string_view line, SyscallEvent& event);
  // The same without a copy: `line` must be followed by kPadding readable bytes.
  void read_padded(std::string_view line, SyscallEvent& event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends the decision `zelto policy eval` prints for `event`, and a line feed: the form of
// decision_to_json without its creation time ({"verdict", "rule", "category", "target",
// "confidence"}), byte for byte as common::dump_line writes it.
void append_decision_line(std::string& out, const Judgement& judgement, const SyscallEvent& event);

// Append common::dump_line(event_to_json(event)) and common::dump_line(decision_to_json(d)),
// byte for byte, without building the trees.
void append_event_text(std::string& out, const SyscallEvent& event);
void append_decision_text(std::string& out, const PolicyDecision& decision);

}  // namespace zelto::policy
