// A stream of event lines judged as it is read: what `zelto policy eval` does between its
// input and its output. Input is read in large blocks and output written in large blocks,
// flushed whenever the input has to be waited for, so a producer writing one event at a time
// sees each decision at once. Memory stays bounded whatever the input: a line longer than
// EventLineReader::kMaxLineBytes is refused as soon as that many bytes have arrived without a
// line feed, and the rest of it is skipped unread.
//
// Not thread-safe (it drives one evaluator); separate streams may run concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "zelto/policy/evaluator.hpp"

namespace zelto::policy {

struct EventStreamOptions {
  // Judge every valid line and count the bad ones, instead of stopping at the first.
  bool keep_going = false;
  // Bytes asked of the input per read.
  std::size_t block_bytes = 1024 * 1024;
};

struct EventStreamResult {
  std::size_t lines = 0;        // lines read (blank ones included)
  std::size_t judged = 0;       // events judged
  std::size_t not_allowed = 0;  // judged events whose verdict was not ALLOW
  std::size_t bad = 0;          // lines refused
  // Set when the input could not be read or the output not written; the stream stopped there.
  std::string io_error;
};

// Reads event lines from `in_fd` until its end (or the first bad line, without keep_going),
// judges each with `evaluator` and writes one decision line per event (append_decision_line)
// to `out_fd`. Blank lines are skipped. Each bad line is handed to `report` as
// "line N: what is wrong", after the decisions of the lines before it have been written.
EventStreamResult judge_event_stream(int in_fd, int out_fd, PolicyEvaluator& evaluator,
                                     const EventStreamOptions& options,
                                     const std::function<void(std::string_view)>& report);

}  // namespace zelto::policy
