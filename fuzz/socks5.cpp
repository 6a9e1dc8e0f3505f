// The proxy's SOCKS5 greeting and request readers, over the bytes received so far: a message
// never claims more bytes than were received, a complete message stays complete whatever
// follows it, and every shorter prefix of it is still incomplete (the proxy would otherwise
// act on half a request).
#include "socks5.hpp"

#include "fuzz_support.hpp"

namespace s5 = zelto::supervision::socks5;

namespace {

template <class Message, class Read>
void check_reader(std::string_view bytes, Read read) {
  const Message m = read(bytes);
  if (m.parse != s5::Parse::COMPLETE) return;
  zelto::fuzz::check(m.size > 0 && m.size <= bytes.size(), "a message lies within the bytes");
  const Message exact = read(bytes.substr(0, m.size));
  zelto::fuzz::check(exact.parse == s5::Parse::COMPLETE && exact.size == m.size,
                     "what follows a message does not change it");
  for (std::size_t n = 0; n < m.size; ++n) {
    zelto::fuzz::check(read(bytes.substr(0, n)).parse != s5::Parse::COMPLETE,
                       "a prefix of a message is not complete");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelto::fuzz::as_text(data, size);
  check_reader<s5::Greeting>(bytes, s5::read_greeting);
  const s5::Request r = s5::read_request(bytes);
  check_reader<s5::Request>(bytes, s5::read_request);
  if (r.parse == s5::Parse::COMPLETE) {
    zelto::fuzz::check(!r.host.empty(), "a complete request names a host");
  }
  // The two messages back to back, as a client sends them.
  const s5::Greeting g = s5::read_greeting(bytes);
  if (g.parse == s5::Parse::COMPLETE) (void)s5::read_request(bytes.substr(g.size));
  return 0;
}
