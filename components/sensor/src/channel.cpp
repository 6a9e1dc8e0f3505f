/*
 * Frames messages on the control channel. send_message writes one JSON object's text in a single
 * sendmsg, with any descriptors in an SCM_RIGHTS block. receive_message first peeks at the next
 * message's length, then reads the message with its control data, collects the descriptors and the
 * sender's credentials, and parses the text. Both retry calls that a signal interrupts. If a
 * receive fails after descriptors arrived, it closes them before throwing, so the caller owns
 * descriptors only from a message it gets back.
 */
#include "channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelto::components::enclosure {

namespace {

// Room for one full SCM_RIGHTS block of kMaxMessageFds descriptors and one SCM_CREDENTIALS block,
// the two kinds a message can carry.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(int) * kMaxMessageFds) + CMSG_SPACE(sizeof(ucred));

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

void send_message(int socket, const nlohmann::json& body, const std::vector<int>& fds) {
  const std::string text = body.dump();
  if (text.size() > kMaxMessageBytes || fds.size() > kMaxMessageFds) {
    throw std::length_error("control message too large");
  }
  // sendmsg only reads through the iovec; the cast just meets its non-const pointer type.
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlBytes];
  if (!fds.empty()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // Only the space the descriptors need, so the kernel reads exactly one block, not the rest of
    // the buffer.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a gone peer fail with EPIPE instead of raising SIGPIPE, which would end
    // the process.
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "control message not sent");
}

std::optional<Message> receive_message(int socket) {
  // The next message's length first, so the buffer is as long as the message rather than the
  // longest one allowed (a new process pays for every page it touches). One longer than the
  // limit gets a buffer of the limit, is cut short and refused below.
  ssize_t length;
  do {
    length = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (errno == ECONNRESET) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "control message not received");
  }
  // Never below 1 byte. A peeked length of 100000 gives a 65536-byte buffer; the kernel then sets
  // MSG_TRUNC and the message is refused below.
  std::string text(std::clamp<std::size_t>(static_cast<std::size_t>(length), 1, kMaxMessageBytes),
                   '\0');
  iovec iov{text.data(), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlBytes];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as the kernel installs it.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The peer closing with data unread shows as a reset: the stream has ended either way.
    if (errno == ECONNRESET) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "control message not received");
  }

  Message message;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      if (credentials.pid > 0) message.sender_pid = credentials.pid;
      continue;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // Descriptor count from the block's payload length: a cmsg_len of CMSG_LEN(12) holds 3.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const std::size_t first = message.fds.size();
    message.fds.resize(first + count);
    std::memcpy(message.fds.data() + first, CMSG_DATA(c), count * sizeof(int));
  }
  // A zero-byte read without descriptors is the end of the stream. An empty message that carries
  // descriptors goes on and is refused as not an object.
  if (n == 0 && message.fds.empty()) return std::nullopt;
  // Checked after the loop, so the descriptors the kernel did install are closed rather than lost.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    close_all(message.fds);
    throw std::runtime_error("control message cut short");
  }
  text.resize(static_cast<std::size_t>(n));
  // Parsing without exceptions gives a discarded value for bad text, which fails the object check
  // like any non-object.
  message.body = nlohmann::json::parse(text, nullptr, false);
  if (!message.body.is_object()) {
    close_all(message.fds);
    throw std::runtime_error("control message is not a JSON object");
  }
  return message;
}

}  // namespace zelto::components::enclosure
