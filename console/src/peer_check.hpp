// Who is on the other end of a loopback connection, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) for exactly that TCP connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelto::console {

struct PeerSocket {
  std::uint32_t uid = 0;    // owner of the client's socket
  unsigned long inode = 0;  // the client socket's inode (0 for a connection being torn down)
};

// The client socket of the IPv4 TCP connection whose client end is client_addr:client_port
// and whose server end is server_addr:server_port (addresses and ports in host order).
// nullopt when the kernel knows no such socket; throws zelto::Error when it cannot be asked.
std::optional<PeerSocket> lookup_peer_socket(std::uint32_t client_addr, std::uint16_t client_port,
                                             std::uint32_t server_addr, std::uint16_t server_port);

}  // namespace zelto::console
