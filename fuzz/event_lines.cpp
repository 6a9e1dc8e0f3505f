// Event lines through both readers: the fast reader `zelto policy eval` uses and the tree
// reader. They must accept exactly the same lines and read the same event from each, and the
// fast reader must give the same answer with and without its padded form.
#include "zelto/policy/event_lines.hpp"

#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/policy/event_json.hpp"

namespace zp = zelto::policy;

namespace {

struct Outcome {
  bool accepted = false;
  zp::SyscallEvent event;
  std::string error;
};

template <class Read>
Outcome attempt(Read read) {
  Outcome o;
  try {
    read(o.event);
    o.accepted = true;
  } catch (const zelto::Error& e) {
    o.error = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = zelto::fuzz::as_text(data, size);
  static zp::EventLineReader reader;

  const Outcome fast = attempt([&](zp::SyscallEvent& e) { reader.read(line, e); });
  std::string padded(line);
  padded.append(zp::EventLineReader::kPadding, '\0');
  const Outcome fast_padded = attempt(
      [&](zp::SyscallEvent& e) { reader.read_padded(std::string_view(padded.data(), size), e); });
  const Outcome tree = attempt([&](zp::SyscallEvent& e) { e = zp::event_from_json_text(line); });

  if (fast.accepted != tree.accepted) {
    std::fprintf(stderr, "fast reader %s (%s), tree reader %s (%s)\n",
                 fast.accepted ? "accepts" : "refuses", fast.error.c_str(),
                 tree.accepted ? "accepts" : "refuses", tree.error.c_str());
  }
  zelto::fuzz::check(fast.accepted == tree.accepted, "both readers accept the same lines");
  zelto::fuzz::check(fast.accepted == fast_padded.accepted, "padding changes nothing");
  if (fast.accepted) {
    zelto::fuzz::check(fast.event == tree.event, "both readers read the same event");
    zelto::fuzz::check(fast_padded.event == fast.event, "padding changes nothing");
    // What a run's record holds for the event reads back to it.
    std::string text;
    zp::append_event_text(text, fast.event);
    zelto::fuzz::check(zp::event_from_json_text(text) == fast.event,
                       "a written event reads back unchanged");
  }
  return 0;
}
