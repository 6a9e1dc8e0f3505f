/*
 * Reads the single question of a DNS query with the C library resolver and builds the proxy's own
 * replies. A reply copies the query's id, opcode and recursion flag. It then appends the query's
 * question bytes unchanged and adds answer records that point back at that question's name. This
 * means no name is ever re-encoded. Every multi-byte field is written big-endian.
 */
#include "dns_message.hpp"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cctype>

namespace zelto::supervision::dns {

namespace {

// The DNS header has a fixed size, and the question section starts right after it.
constexpr std::size_t kHeader = 12;
// The largest size a DNS message can have. It also keeps the size within the int that ns_initparse
// takes.
constexpr std::size_t kMaxMessage = 65535;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

void append16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The length of the question section (name, type, class) of a one-question message; 0 when
// it cannot be read.
std::size_t question_length(std::string_view message) {
  // A message of header length or less has no question to measure.
  if (message.size() <= kHeader || message.size() > kMaxMessage) return 0;
  // dn_skipname gives the encoded name's length in bytes, or a negative value when the name is
  // malformed or runs past the end.
  const int name = ::dn_skipname(bytes(message) + kHeader, bytes(message) + message.size());
  // The extra 4 bytes are the type and class. For example, example.com encodes to 13 bytes, so its
  // question is 17 bytes long.
  if (name < 0 || kHeader + static_cast<std::size_t>(name) + 4 > message.size()) return 0;
  return static_cast<std::size_t>(name) + 4;
}

// Header of a reply to `query`: same id, opcode and "recursion desired", with QR and RA set.
std::string reply_header(std::string_view query, int rcode, std::uint16_t questions,
                         std::uint16_t answers) {
  std::string h(kHeader, '\0');
  h[0] = query.size() > 0 ? query[0] : 0;
  h[1] = query.size() > 1 ? query[1] : 0;
  const unsigned char flags1 = query.size() > 2 ? static_cast<unsigned char>(query[2]) : 0;
  // The 0x79 mask keeps the opcode bits and RD and drops QR, AA and TC from the query. A query
  // flag byte of 0x01 becomes 0x81.
  h[2] = static_cast<char>(0x80 | (flags1 & 0x79));  // QR, opcode, RD
  // With rcode 5 this byte becomes 0x85.
  h[3] = static_cast<char>(0x80 | (rcode & 0x0f));   // RA, rcode
  put16(h, 4, questions);
  put16(h, 6, answers);
  return h;
}

}  // namespace

std::optional<Query> read_query(std::string_view message) {
  if (message.size() > kMaxMessage) return std::nullopt;
  ns_msg msg;
  if (::ns_initparse(bytes(message), static_cast<int>(message.size()), &msg) != 0) {
    return std::nullopt;
  }
  // A nonzero QR bit marks the message as a reply, which is never taken as a query.
  const unsigned flags = static_cast<unsigned>(ns_msg_getflag(msg, ns_f_qr));
  if (flags != 0 || ns_msg_getflag(msg, ns_f_opcode) != ns_o_query ||
      ns_msg_count(msg, ns_s_qd) != 1) {
    return std::nullopt;
  }
  ns_rr rr;
  if (::ns_parserr(&msg, ns_s_qd, 0, &rr) != 0) return std::nullopt;
  Query q;
  q.id = ns_msg_id(msg);
  q.name = ns_rr_name(rr);
  // The root name comes back as "." and is stored as an empty name.
  if (q.name == ".") q.name.clear();
  q.type = ns_rr_type(rr);
  q.klass = ns_rr_class(rr);
  return q;
}

std::string error_reply(std::string_view query, int rcode) {
  const std::size_t question = question_length(query);
  std::string out = reply_header(query, rcode, question > 0 ? 1 : 0, 0);
  if (question > 0) out.append(query.substr(kHeader, question));
  return out;
}

std::string address_reply(std::string_view query,
                          const std::vector<boost::asio::ip::address>& addresses,
                          std::uint32_t ttl) {
  const auto q = read_query(query);
  const std::size_t question = question_length(query);
  // Both checks are needed: the parse gives the type, and the length gives the bytes to copy.
  if (!q || question == 0) return error_reply(query, kFormatError);
  std::string records;
  std::uint16_t count = 0;
  for (const auto& a : addresses) {
    std::string data;
    if (q->type == kTypeA && a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      data.assign(b.begin(), b.end());
    } else if (q->type == kTypeAAAA && a.is_v6()) {
      const auto b = a.to_v6().to_bytes();
      data.assign(b.begin(), b.end());
    } else {
      continue;
    }
    // 0xC00C is a compression pointer to offset 12, where the copied question's name starts.
    append16(records, 0xC000 | kHeader);  // the name: a pointer to the question's
    append16(records, q->type);
    append16(records, kClassIN);
    // The 32-bit TTL is written as two big-endian halves, high half first.
    append16(records, static_cast<std::uint16_t>(ttl >> 16));
    append16(records, static_cast<std::uint16_t>(ttl & 0xffff));
    append16(records, static_cast<std::uint16_t>(data.size()));
    records += data;
    ++count;
  }
  std::string out = reply_header(query, 0, 1, count);
  out.append(query.substr(kHeader, question));
  out += records;
  return out;
}

}  // namespace zelto::supervision::dns
