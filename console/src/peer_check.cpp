// One exact socket-diagnostics query per connection: the kernel looks the socket up by its
// four-tuple, so the cost does not grow with the number of sockets on the machine.
#include "peer_check.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelto/common/errors.hpp"

namespace zelto::console {

namespace {

// A netlink socket kept open for the thread that asks (the server thread).
class DiagSocket {
 public:
  DiagSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    // The kernel answers at once; the time-out only guards against a reply that never comes.
    timeval timeout{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }
  std::uint32_t next_seq() { return ++seq_; }

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

[[noreturn]] void fail(const char* what, int err) {
  throw Error(std::string("socket diagnostics ") + what + ": " + std::strerror(err));
}

}  // namespace

std::optional<PeerSocket> lookup_peer_socket(std::uint32_t client_addr, std::uint16_t client_port,
                                             std::uint32_t server_addr, std::uint16_t server_port) {
  thread_local DiagSocket diag;
  if (diag.fd() < 0) fail("unavailable", errno);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t seq = diag.next_seq();
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The client's socket: its local end is the client address, its remote end the server.
  message.request.id.idiag_sport = htons(client_port);
  message.request.id.idiag_dport = htons(server_port);
  message.request.id.idiag_src[0] = htonl(client_addr);
  message.request.id.idiag_dst[0] = htonl(server_addr);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    fail("request failed", errno);
  }

  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(diag.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("reply failed", errno);
    }
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier, timed-out question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == -ENOENT) return std::nullopt;
        fail("query refused", -err->error);
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return PeerSocket{info->idiag_uid, static_cast<unsigned long>(info->idiag_inode)};
      }
      if (h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    }
  }
}

}  // namespace zelto::console
