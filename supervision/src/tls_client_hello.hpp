// The server name a TLS client asks for (SNI), read from the first bytes it sends through a
// tunnel, so a tunnel opened for one host cannot carry a session with another.
//
// The ClientHello may be split over several TLS records; at most kMaxClientHelloBytes of the
// stream are looked at, and anything larger is MALFORMED.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::supervision {

inline constexpr std::size_t kMaxClientHelloBytes = 64 * 1024;

struct ClientHello {
  enum class Status {
    INCOMPLETE,  // a TLS handshake so far: more bytes are needed
    NOT_TLS,     // the stream does not start with a TLS handshake record
    MALFORMED,   // a TLS handshake that is not a well-formed ClientHello, or a TLS stream
                 // that opens with an alert or ChangeCipherSpec record instead
    COMPLETE,
  };
  Status status = Status::INCOMPLETE;
  std::optional<std::string> server_name;  // the host_name entry, when COMPLETE and present
};

// Reads the ClientHello at the start of `stream` (every byte the client sent so far).
ClientHello read_client_hello(std::string_view stream);

}  // namespace zelto::supervision
