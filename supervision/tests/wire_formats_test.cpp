// The byte formats the proxy and the resolver read from agents: address scopes, the TLS
// ClientHello's server name, SOCKS5 greetings and requests, DNS queries and the answers built
// for them. Real messages come from the libraries that write them (OpenSSL, the C library's
// resolver), not from hand-made bytes, except where a malformed message is the point.
#include <arpa/nameser.h>
#include <openssl/ssl.h>
#include <resolv.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "../src/address_scope.hpp"
#include "../src/dns_message.hpp"
#include "../src/proxy_target.hpp"
#include "../src/socks5.hpp"
#include "../src/tls_client_hello.hpp"
#include "gtest/gtest.h"

namespace zs = zelto::supervision;
using boost::asio::ip::make_address;

namespace {

TEST(AddressScope, EveryInternalRangeIsRecognised) {
  struct Case {
    const char* address;
    zs::AddressScope scope;
  };
  using S = zs::AddressScope;
  const Case cases[] = {
      {"93.184.216.34", S::PUBLIC},
      {"8.8.8.8", S::PUBLIC},
      {"127.0.0.1", S::LOOPBACK},
      {"127.255.255.254", S::LOOPBACK},
      {"0.0.0.0", S::UNSPECIFIED},
      {"0.1.2.3", S::UNSPECIFIED},
      {"10.255.255.53", S::PRIVATE},
      {"172.16.0.1", S::PRIVATE},
      {"172.31.255.255", S::PRIVATE},
      {"172.32.0.1", S::PUBLIC},
      {"192.168.1.1", S::PRIVATE},
      {"100.64.0.1", S::PRIVATE},
      {"100.128.0.1", S::PUBLIC},
      {"169.254.169.254", S::LINK_LOCAL},
      {"224.0.0.251", S::MULTICAST},
      {"255.255.255.255", S::MULTICAST},
      {"240.0.0.1", S::RESERVED},
      {"198.18.0.1", S::RESERVED},
      {"::1", S::LOOPBACK},
      {"::", S::UNSPECIFIED},
      {"::ffff:127.0.0.1", S::LOOPBACK},
      {"::ffff:10.0.0.1", S::PRIVATE},
      {"::ffff:93.184.216.34", S::PUBLIC},
      {"::127.0.0.1", S::LOOPBACK},
      {"64:ff9b::a9fe:a9fe", S::LINK_LOCAL},
      {"2002:7f00:1::", S::LOOPBACK},
      {"fe80::1", S::LINK_LOCAL},
      {"fd00::1", S::PRIVATE},
      {"fc00::1", S::PRIVATE},
      {"fec0::1", S::PRIVATE},
      {"ff02::1", S::MULTICAST},
      {"2606:4700::1111", S::PUBLIC},
      {"2001:db8::1", S::RESERVED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(zs::scope_of(make_address(c.address)), c.scope);
  }
}

// The first bytes an OpenSSL client sends, with `server_name` as its SNI (none: no SNI).
std::string client_hello_from_openssl(const char* server_name) {
  // Memory BIOs stand in for a socket, so the client writes its first flight into `out` without
  // any network or server.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to `ssl`, so SSL_free below releases them along with it.
  SSL_set_bio(ssl, in, out);
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read the server's answer: the hello is in `out`
  char* data = nullptr;
  // BIO_get_mem_data gives a pointer into the BIO's own buffer and its length. The bytes are
  // copied into `hello` before SSL_free releases that buffer.
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The same handshake bytes re-framed into records of at most `chunk` bytes each.
std::string split_into_records(const std::string& stream, std::size_t chunk) {
  // Drops the 5-byte record header. Every byte after it is taken as handshake data, so `stream` is
  // expected to hold that one handshake record only.
  const std::string handshake = stream.substr(5);
  std::string out;
  for (std::size_t pos = 0; pos < handshake.size(); pos += chunk) {
    const std::string part = handshake.substr(pos, chunk);
    // Each new record reuses the original content type and version bytes. Only the two length
    // bytes change.
    out += stream.substr(0, 3);
    // The record length is written big-endian in two bytes. For example, a 5-byte last part gives
    // 0x00 0x05.
    out += static_cast<char>(part.size() >> 8);
    out += static_cast<char>(part.size() & 0xff);
    out += part;
  }
  return out;
}

TEST(ClientHello, ServerNameIsReadFromWholeSplitAndPartialHellos) {
  using Status = zs::ClientHello::Status;
  const std::string hello = client_hello_from_openssl("api.github.com");
  auto r = zs::read_client_hello(hello);
  // ASSERT stops the test here: if the whole hello is not read, the split and prefix checks below
  // prove nothing.
  ASSERT_EQ(r.status, Status::COMPLETE);
  EXPECT_EQ(r.server_name, "api.github.com");

  // Followed by more data, split over many records, and every prefix of it.
  EXPECT_EQ(zs::read_client_hello(hello + "\x17\x03\x03").server_name, "api.github.com");
  // With 7-byte records, the handshake header, the random, the cipher list and the extensions all
  // straddle record boundaries.
  const std::string split = split_into_records(hello, 7);
  EXPECT_EQ(zs::read_client_hello(split).server_name, "api.github.com");
  // Each full record is 12 bytes (5 header + 7 data) and the step is 13. So successive prefixes
  // end one byte further into a record, and the cuts land on every offset. The prefix with n = 0
  // is empty and must also be INCOMPLETE.
  for (std::size_t n = 0; n < split.size(); n += 13) {
    EXPECT_EQ(zs::read_client_hello(split.substr(0, n)).status, Status::INCOMPLETE) << n;
  }

  // A hello without SNI is still COMPLETE; only the name is absent.
  r = zs::read_client_hello(client_hello_from_openssl(nullptr));
  EXPECT_EQ(r.status, Status::COMPLETE);
  EXPECT_FALSE(r.server_name.has_value());
}

TEST(ClientHello, OtherStreamsAndBrokenHellosAreToldApart) {
  using Status = zs::ClientHello::Status;
  const std::string hello = client_hello_from_openssl("example.com");
  std::string handshake_type_changed = hello;
  // Byte 5 is the first byte after the record header, the handshake type. Setting it to 2 keeps a
  // valid-looking record around a message that is not a ClientHello.
  handshake_type_changed[5] = 2;  // a ServerHello
  std::string cut_extensions = hello;
  // The last byte lies inside the extensions, so zeroing it can change a length or a value there
  // without touching any outer length.
  cut_extensions[hello.size() - 1] = '\0';
  std::string inner_length = hello;  // the handshake claims more than the record holds
  // Byte 6 is the high byte of the 3-byte handshake length. 0x7f there claims millions of bytes
  // inside a record of a few hundred.
  inner_length[6] = 0x7f;
  struct Case {
    const char* what;
    std::string bytes;
    Status status;
  };
  // A lone 0x15 could still start an alert record, so more bytes are needed (INCOMPLETE). Once the
  // next byte is 0x00 instead of the 0x03 version byte, the stream is NOT_TLS. An alert or
  // ChangeCipherSpec record that is complete and followed by a hello is MALFORMED, not NOT_TLS.
  // The empty record and the 0xffff-length record are both refused as MALFORMED.
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n", Status::NOT_TLS},
      {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", Status::NOT_TLS},
      {"record of another type", std::string("\x17\x03\x03\x00\x05hello", 10), Status::NOT_TLS},
      // Records a server may skip before the hello it then reads: the hello behind them would
      // go through unchecked.
      {"warning alert before the hello", std::string("\x15\x03\x01\x00\x02\x01\x5a", 7) + hello,
       Status::MALFORMED},
      {"ChangeCipherSpec before the hello", std::string("\x14\x03\x01\x00\x01\x01", 6) + hello,
       Status::MALFORMED},
      {"first byte of an alert", std::string("\x15", 1), Status::INCOMPLETE},
      {"another protocol's byte 21", std::string("\x15\x00\x01", 3), Status::NOT_TLS},
      {"ServerHello", handshake_type_changed, Status::MALFORMED},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5), Status::MALFORMED},
      {"oversized record", std::string("\x16\x03\x01\xff\xff", 5), Status::MALFORMED},
      {"handshake longer than any hello", inner_length, Status::MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zs::read_client_hello(c.bytes).status, c.status);
  }
  // A last byte changed inside the extensions still parses or is refused, never reads past.
  const auto r = zs::read_client_hello(cut_extensions);
  // The whole record is present, so the reader must give a verdict. Only INCOMPLETE is ruled out,
  // because the changed byte may or may not leave the extensions well formed.
  EXPECT_NE(r.status, Status::INCOMPLETE);
}

// A server_name extension built by hand: two names, or one followed by a second extension of
// the same type, must not let the proxy check one name while the server uses another.
TEST(ClientHello, AmbiguousServerNamesAreRefused) {
  // Builds the smallest ClientHello body: version 03 03, 32 random bytes, an empty session id, a
  // 2-byte cipher list holding 13 01, one compression method 0, then a 2-byte length before
  // `extensions`.
  auto hello_with = [](const std::string& extensions) {
    std::string body;
    body += std::string("\x03\x03", 2) + std::string(32, 'r');
    body += std::string("\x00", 1);              // session id
    body += std::string("\x00\x02\x13\x01", 4);  // one cipher suite
    body += std::string("\x01\x00", 2);          // null compression
    body += static_cast<char>(extensions.size() >> 8);
    body += static_cast<char>(extensions.size() & 0xff);
    body += extensions;
    // Handshake type 1 with a 3-byte length whose top byte is always zero. This suits bodies under
    // 65536 bytes, which these all are.
    std::string hs = std::string("\x01", 1) + std::string(1, '\0') +
                     static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xff) +
                     body;
    // Record header of type 0x16, version 03 01, then the 2-byte length of the handshake.
    return std::string("\x16\x03\x01", 3) + static_cast<char>(hs.size() >> 8) +
           static_cast<char>(hs.size() & 0xff) + hs;
  };
  // One server_name list entry: name type 0, a 2-byte length, then the name. For "good.example"
  // that is 00 00 0c followed by 12 bytes.
  auto entry = [](const std::string& name) {
    return std::string("\x00", 1) + static_cast<char>(name.size() >> 8) +
           static_cast<char>(name.size() & 0xff) + name;
  };
  // Wraps an entry list in its 2-byte list length, then in extension type 00 00 with a 2-byte
  // extension length.
  auto extension = [](const std::string& list) {
    const std::string data = std::string(1, static_cast<char>(list.size() >> 8)) +
                             static_cast<char>(list.size() & 0xff) + list;
    return std::string("\x00\x00", 2) + static_cast<char>(data.size() >> 8) +
           static_cast<char>(data.size() & 0xff) + data;
  };
  using Status = zs::ClientHello::Status;
  auto one = zs::read_client_hello(hello_with(extension(entry("good.example"))));
  EXPECT_EQ(one.status, Status::COMPLETE);
  EXPECT_EQ(one.server_name, "good.example");
  // Two names in one list, so the proxy could judge one while the server uses another.
  EXPECT_EQ(
      zs::read_client_hello(hello_with(extension(entry("good.example") + entry("evil.example"))))
          .status,
      Status::MALFORMED);
  // Two separate server_name extensions, each holding one name.
  EXPECT_EQ(zs::read_client_hello(
                hello_with(extension(entry("good.example")) + extension(entry("evil.example"))))
                .status,
            Status::MALFORMED);
  // A name of length zero is refused rather than read as "no SNI".
  EXPECT_EQ(zs::read_client_hello(hello_with(extension(entry("")))).status, Status::MALFORMED);
}

TEST(Socks5, GreetingsAndRequestsAreReadAsSent) {
  namespace s5 = zs::socks5;
  // Version 5, two methods (2 and 0). Method 0 is offered, so no_authentication holds, and all 4
  // bytes are consumed.
  auto g = s5::read_greeting(std::string("\x05\x02\x02\x00", 4));
  EXPECT_EQ(g.parse, s5::Parse::COMPLETE);
  EXPECT_TRUE(g.no_authentication);
  EXPECT_EQ(g.size, 4u);
  // Only method 2 is offered, so no_authentication is false even though the greeting is read.
  EXPECT_FALSE(s5::read_greeting(std::string("\x05\x01\x02", 3)).no_authentication);
  // The greeting claims two methods but carries one, so the reader waits for more.
  EXPECT_EQ(s5::read_greeting(std::string("\x05\x02\x00", 3)).parse, s5::Parse::INCOMPLETE);
  // Version 4 is refused outright.
  EXPECT_EQ(s5::read_greeting(std::string("\x04\x01\x00", 3)).parse, s5::Parse::INVALID);

  struct Case {
    const char* what;
    std::string bytes;
    s5::Parse parse;
    std::string host;
    std::uint16_t port;
    bool name;
  };
  // Each request is VER 5, CMD 1, RSV 0, then an address type. In the name case, type 3 and length
  // 0x0b give 11 bytes of "example.com", then port 01 bb = 443, for 5 + 11 + 2 = 18 bytes. In the
  // IPv6 case, 15 zero bytes plus the leading 0x01 of the last literal form ::1, and 1f 90 gives
  // port 8080.
  const Case cases[] = {
      {"name",
       std::string("\x05\x01\x00\x03\x0b"
                   "example.com\x01\xbb",
                   18),
       s5::Parse::COMPLETE, "example.com", 443, true},
      {"IPv4", std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10), s5::Parse::COMPLETE,
       "127.0.0.1", 80, false},
      {"IPv6", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01\x1f\x90",
       s5::Parse::COMPLETE, "::1", 8080, false},
      {"name cut short",
       std::string("\x05\x01\x00\x03\x0b"
                   "example",
                   12),
       s5::Parse::INCOMPLETE, "", 0, false},
      {"empty name", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), s5::Parse::INVALID, "", 0,
       false},
      {"unknown address type", std::string("\x05\x01\x00\x09\x00\x00", 6), s5::Parse::INVALID, "",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = s5::read_request(c.bytes);
    EXPECT_EQ(r.parse, c.parse);
    // Host, port and size are checked only for complete requests. Size must equal the whole input,
    // so no byte is left unread or read twice.
    if (c.parse != s5::Parse::COMPLETE) continue;
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.size, c.bytes.size());
  }
  // The refusal reply is version 5 with code 2, RSV 0 and address type 1, followed by a zero IPv4
  // address and a zero port: 10 bytes.
  EXPECT_EQ(s5::reply(s5::kNotAllowed),
            std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

TEST(ProxyTarget, OnlyPlainHostsAndPortsAreAccepted) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view target;
    const char* url;  // none: refused
  };
  // Accepted targets come back lowercased, with one trailing dot and the fragment dropped, the
  // default port 80 omitted and an empty path written as "/". Anything the URL form cannot carry
  // unchanged is refused: a user part, a percent escape in the host, a zone id, port 0 or a port
  // over 65535.
  const Case absolute[] = {
      {"http://Example.COM./a/b?c=d#frag", "http://example.com/a/b?c=d"},
      {"HTTP://example.com", "http://example.com/"},
      {"http://example.com?q", "http://example.com/?q"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://under_score.example/", "http://under_score.example/"},
      // Every spelling the C library reads as an IPv4 address is judged as that address, as
      // it is dialled: a policy that refuses 8.8.8.8 refuses 134744072 too.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://2130706433:8080/", "http://127.0.0.1:8080/"},
      {"http://0X7F000001/x", "http://127.0.0.1/x"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://134744072/", "http://8.8.8.8/"},
      {"http://127.0.0.1.example/", "http://127.0.0.1.example/"},
      {"https://example.com/", nullptr},
      {"http://user@example.com/", nullptr},
      {"http://github.com%2eevil.example/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://example.com:0/", nullptr},
      {"http://example.com:65536/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
      {"/just/a/path", nullptr},
      {"http:///", nullptr},
      // A NUL or a line break anywhere refuses the target: no part of it is checked while
      // another is judged.
      {"http://TTP\0\0TTP/1.1\re/ H"sv, nullptr},
      {"http://example.com/a\0b"sv, nullptr},
      {"http://example.com/a\r\nHost: b", nullptr},
  };
  for (const auto& c : absolute) {
    SCOPED_TRACE(c.target);
    const auto t = zs::parse_absolute_target(c.target);
    // ASSERT on acceptance first, so http_url is only called on a parsed target.
    ASSERT_EQ(t.has_value(), c.url != nullptr);
    if (t) {
      EXPECT_EQ(zs::http_url(*t), c.url);
    }
  }
  const Case authorities[] = {
      {"Example.com:443", "https://example.com/"},
      {"example.com:22", "tcp://example.com:22/"},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/"},
      {"0x8.0x8.0x8.0x8:443", "https://8.8.8.8/"},
      {"10.1:22", "tcp://10.0.0.1:22/"},
      {"example.com", nullptr},
      {"example.com:", nullptr},
      {"2001:db8::1:443", nullptr},
      {"[example.com]:443", nullptr},
      {"example..com:443", nullptr},
      // Two trailing dots: one is dropped, and the name left must not end in another, or the
      // judge (which drops one dot) would see another text than the one dialled.
      {"example.com..:443", nullptr},
      {":443", nullptr},
      // An address written as a number is dialled, and so judged, as the address it is.
      {"2852039166:443", "https://169.254.169.254/"},
      {"0x7f.1:22", "tcp://127.0.0.1:22/"},
      {"[::ffff:8.8.8.8]:443", "https://8.8.8.8/"},
      {"1.2.3.4.5:443", nullptr},
  };
  for (const auto& c : authorities) {
    SCOPED_TRACE(c.target);
    // A default port of 0 means the authority must carry its own port, which is why "example.com"
    // alone is refused.
    const auto a = zs::parse_authority(c.target, 0);
    ASSERT_EQ(a.has_value(), c.url != nullptr);
    if (a) {
      EXPECT_EQ(zs::tunnel_url(*a), c.url);
    }
  }
  // With a default of 80, a bare host takes that port.
  EXPECT_EQ(zs::parse_authority("example.com", 80)->port, 80);
}

std::string make_query(const char* name, int type) {
  unsigned char buffer[512];
  // The resolver state is zeroed before res_ninit and closed after the query is built, so no state
  // outlives the call.
  struct __res_state state {};
  res_ninit(&state);
  const int n = res_nmkquery(&state, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, buffer,
                             sizeof buffer);
  res_nclose(&state);
  // res_nmkquery returns the message length or a negative value. On failure the helper returns an
  // empty string, which read_query would refuse.
  return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n)) : "";
}

TEST(Dns, QueriesAreReadAndAnsweredWithTheirOwnQuestion) {
  namespace dns = zs::dns;
  // A mixed-case name checks that read_query keeps the case as sent.
  const std::string query = make_query("Upstream.Test", ns_t_a);
  const auto q = dns::read_query(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "Upstream.Test");
  EXPECT_EQ(q->type, dns::kTypeA);

  // Parses a reply with the C library and records its rcode. Each answer record's owner name must
  // match the question. Four-byte data is shown as an IPv4 address; any other length is shown as
  // "other".
  const auto read_answer = [](const std::string& reply, int* rcode) {
    ns_msg msg;
    EXPECT_EQ(ns_initparse(reinterpret_cast<const unsigned char*>(reply.data()),
                           static_cast<int>(reply.size()), &msg),
              0);
    *rcode = ns_msg_getflag(msg, ns_f_rcode);
    std::vector<std::string> addresses;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      EXPECT_EQ(ns_parserr(&msg, ns_s_an, i, &rr), 0);
      EXPECT_STREQ(ns_rr_name(rr), "Upstream.Test");
      const auto* data = ns_rr_rdata(rr);
      addresses.push_back(
          ns_rr_rdlen(rr) == 4
              ? boost::asio::ip::address_v4({data[0], data[1], data[2], data[3]}).to_string()
              : "other");
    }
    return addresses;
  };
  int rcode = -1;
  // The question is for type A, so the ::1 entry must be left out. The two IPv4 addresses stay in
  // the order given.
  const auto answer = dns::address_reply(
      query, {make_address("127.0.0.2"), make_address("::1"), make_address("127.0.0.3")}, 5);
  EXPECT_EQ(read_answer(answer, &rcode), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(rcode, 0);
  // The first two bytes are the DNS message id, which the reply must copy from the query.
  EXPECT_EQ(answer.substr(0, 2), query.substr(0, 2));

  // A name-error reply carries no answer records and keeps the rcode it was given.
  EXPECT_TRUE(read_answer(dns::error_reply(query, dns::kNameError), &rcode).empty());
  EXPECT_EQ(rcode, dns::kNameError);
}

TEST(Dns, AnythingButOneStandardQuestionIsRefused) {
  namespace dns = zs::dns;
  const std::string query = make_query("example.com", ns_t_aaaa);
  std::string reply = query;
  // Byte 2 holds the QR bit in its high bit; setting it makes the message a response.
  reply[2] = static_cast<char>(reply[2] | 0x80);
  std::string two_questions = query;
  // Byte 5 is the low byte of the question count, so the message now claims two questions while
  // holding one.
  two_questions[5] = 2;
  // Dropping the last 3 bytes cuts into the question's type and class.
  const std::string cut = query.substr(0, query.size() - 3);
  for (const auto& [what, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"reply", reply},
                                                        {"two questions", two_questions},
                                                        {"cut", cut},
                                                        {"empty", ""},
                                                        {"header only", query.substr(0, 12)}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(dns::read_query(bytes));
    // Even for empty or header-only input, error_reply must return at least a 12-byte DNS header.
    const std::string error = dns::error_reply(bytes, dns::kFormatError);
    EXPECT_GE(error.size(), 12u);
  }
}

}  // namespace
