/*
 * Reads the server_name entry of a TLS ClientHello from the start of a client's byte stream.
 * read_client_hello checks the record layer and joins the payloads of consecutive handshake
 * records until the length in the handshake header is covered. It then hands that body to
 * parse_body, which skips the fixed fields and walks the extensions, and server_name_of decodes
 * the one server_name extension. Reader gives each of them a cursor that, after its first
 * out-of-range read, returns zeros and empty views, so a run of reads is checked once with ok().
 */
#include "tls_client_hello.hpp"

#include <cstdint>

namespace zelto::supervision {

namespace {

using Status = ClientHello::Status;

constexpr unsigned char kChangeCipherSpecRecord = 20;
constexpr unsigned char kAlertRecord = 21;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHelloType = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr unsigned char kHostNameType = 0;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordBody = 16384 + 2048;  // the largest a record may be

// Bounds-checked reading from the ClientHello body.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return data_.size() - pos_; }

  std::uint32_t number(std::size_t bytes) {
    if (!ok_ || left() < bytes) return fail();
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      n = (n << 8) | static_cast<unsigned char>(data_[pos_++]);
    }
    return n;
  }
  std::string_view take(std::size_t bytes) {
    if (!ok_ || left() < bytes) {
      fail();
      return {};
    }
    const auto part = data_.substr(pos_, bytes);
    pos_ += bytes;
    return part;
  }
  // A field preceded by its length in `length_bytes` bytes.
  std::string_view field(std::size_t length_bytes) { return take(number(length_bytes)); }

 private:
  std::uint32_t fail() {
    ok_ = false;
    return 0;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

ClientHello result(Status status, std::optional<std::string> name = {}) {
  return {status, std::move(name)};
}

// The server_name extension: a list holding one host_name (RFC 6066 allows only one).
ClientHello server_name_of(std::string_view extension) {
  Reader r(extension);
  // The list is the two-byte-length field, and the outer reader must then be empty: bytes after
  // the list make the extension MALFORMED.
  Reader list(r.field(2));
  if (!r.ok() || r.left() != 0) return result(Status::MALFORMED);
  std::optional<std::string> name;
  while (list.ok() && list.left() > 0) {
    const auto type = list.number(1);
    const auto value = list.field(2);
    if (!list.ok()) break;
    // Entries of other types are skipped, while a second host_name or an empty one is MALFORMED.
    if (type != kHostNameType) continue;
    if (name || value.empty()) return result(Status::MALFORMED);
    name = std::string(value);
  }
  if (!list.ok()) return result(Status::MALFORMED);
  return result(Status::COMPLETE, std::move(name));
}

ClientHello parse_body(std::string_view body) {
  Reader r(body);
  r.number(2);  // legacy version
  r.take(32);   // random
  r.field(1);   // session id
  r.field(2);   // cipher suites
  r.field(1);   // compression methods
  if (!r.ok()) return result(Status::MALFORMED);
  // A hello may end right after the compression methods, which is COMPLETE with no name.
  if (r.left() == 0) return result(Status::COMPLETE);  // no extensions at all
  Reader extensions(r.field(2));
  if (!r.ok() || r.left() != 0) return result(Status::MALFORMED);
  ClientHello found = result(Status::COMPLETE);
  bool seen = false;
  while (extensions.ok() && extensions.left() > 0) {
    const auto type = extensions.number(2);
    const auto data = extensions.field(2);
    if (!extensions.ok()) break;
    if (type != kServerNameExtension) continue;
    if (seen) return result(Status::MALFORMED);  // a second server_name could hide the first
    seen = true;
    found = server_name_of(data);
    // A bad server_name ends the parse at once; otherwise the loop goes on, so later extensions
    // are still checked for framing and a duplicate.
    if (found.status != Status::COMPLETE) return found;
  }
  if (!extensions.ok()) return result(Status::MALFORMED);
  return found;
}

}  // namespace

ClientHello read_client_hello(std::string_view stream) {
  if (stream.empty()) return result(Status::INCOMPLETE);
  const auto type = static_cast<unsigned char>(stream[0]);
  if (type == kChangeCipherSpecRecord || type == kAlertRecord) {
    // A TLS client opens with its ClientHello. Some servers skip a warning alert (or a
    // ChangeCipherSpec) that comes first, so a hello behind one would reach them unread.
    if (stream.size() < 2) return result(Status::INCOMPLETE);
    // Byte 1 is the major version of a record header: 3 marks a TLS stream that opens wrongly
    // (MALFORMED), and anything else is NOT_TLS.
    return result(stream[1] == 3 ? Status::MALFORMED : Status::NOT_TLS);
  }
  if (type != kHandshakeRecord) return result(Status::NOT_TLS);
  // A lone byte 22 stays INCOMPLETE until the version byte arrives.
  if (stream.size() >= 2 && stream[1] != 3) return result(Status::NOT_TLS);

  // Gather the handshake bytes of consecutive handshake records.
  std::string handshake;
  std::size_t pos = 0;
  for (;;) {
    if (stream.size() - pos < kRecordHeader) return result(Status::INCOMPLETE);
    // Every gathered record must be a handshake record, so anything else before the hello is whole
    // is MALFORMED.
    if (static_cast<unsigned char>(stream[pos]) != kHandshakeRecord || stream[pos + 1] != 3) {
      return result(Status::MALFORMED);
    }
    const std::size_t length = (static_cast<unsigned char>(stream[pos + 3]) << 8) |
                               static_cast<unsigned char>(stream[pos + 4]);
    if (length == 0 || length > kMaxRecordBody) return result(Status::MALFORMED);
    if (stream.size() - pos - kRecordHeader < length) {
      // A record that could not end within kMaxClientHelloBytes is refused now rather than waited
      // for. For example, a first record declaring 18432 bytes ends at 18437, within 65536, so the
      // parse waits for it.
      if (pos + kRecordHeader + length > kMaxClientHelloBytes) return result(Status::MALFORMED);
      return result(Status::INCOMPLETE);
    }
    handshake.append(stream.substr(pos + kRecordHeader, length));
    pos += kRecordHeader + length;
    if (handshake.size() >= 4) {
      if (static_cast<unsigned char>(handshake[0]) != kClientHelloType) {
        return result(Status::MALFORMED);
      }
      // This is a 24-bit length: 00 02 00 is 512, so 516 handshake bytes are needed, which may
      // span several records.
      const std::size_t body = (static_cast<unsigned char>(handshake[1]) << 16) |
                               (static_cast<unsigned char>(handshake[2]) << 8) |
                               static_cast<unsigned char>(handshake[3]);
      if (body + 4 > kMaxClientHelloBytes) return result(Status::MALFORMED);
      // Bytes after the hello in the last record are ignored.
      if (handshake.size() >= body + 4) {
        return parse_body(std::string_view(handshake).substr(4, body));
      }
    }
    // This bounds the loop: once the gathered records pass the limit without a whole hello, the
    // stream is MALFORMED.
    if (pos >= kMaxClientHelloBytes) return result(Status::MALFORMED);
  }
}

}  // namespace zelto::supervision
