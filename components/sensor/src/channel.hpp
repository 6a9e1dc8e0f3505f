// The control channel between the sensor and an enclosure's init: one AF_UNIX SOCK_SEQPACKET
// socket pair, one JSON object per message, descriptors passed beside it with SCM_RIGHTS.
// Shared by the sensor library and the init program, so both sides agree on the framing.
//
// A message is at most kMaxMessageBytes of JSON text and carries at most kMaxMessageFds
// descriptors. Received descriptors are close-on-exec and belong to the receiver.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zelto::components::enclosure {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxMessageFds = 64;

struct Message {
  nlohmann::json body;
  std::vector<int> fds;
  // The sender's process id in the receiver's PID namespace, when the receiving socket has
  // SO_PASSCRED set (the kernel then attaches and translates it).
  std::optional<int> sender_pid;
};

// Sends one message; throws std::system_error (EPIPE once the peer is gone).
void send_message(int socket, const nlohmann::json& body, const std::vector<int>& fds = {});

// Receives one message; none at the end of the stream. A message that is cut, carries too many
// descriptors or is not a JSON object throws std::runtime_error, after closing every
// descriptor it carried.
std::optional<Message> receive_message(int socket);

}  // namespace zelto::components::enclosure
