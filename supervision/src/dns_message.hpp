// DNS messages as the enclosure's resolver needs them: the one question of a query, and the
// answers it gives itself (a refusal, or addresses from a name map). Messages are parsed with
// the C library's resolver functions; the answers are built from the query's own question.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::supervision::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr int kFormatError = 1;
inline constexpr int kServerFailure = 2;
inline constexpr int kNameError = 3;  // NXDOMAIN
inline constexpr int kRefused = 5;

struct Query {
  std::uint16_t id = 0;
  std::string name;  // presentation form (special characters escaped), no trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

// The question of a standard query holding exactly one; none for anything else (a reply, an
// update, several questions, a message cut short). At most 64 KiB are read.
std::optional<Query> read_query(std::string_view message);

// An answer to `query` carrying only its question and the response code `rcode`. A message
// too broken to copy the question from gets a bare header with its id.
std::string error_reply(std::string_view query, int rcode);

// An answer to `query` with the addresses of its type (A: IPv4, AAAA: IPv6); an empty answer
// (no error, no records) when none of them fits the type.
std::string address_reply(std::string_view query,
                          const std::vector<boost::asio::ip::address>& addresses,
                          std::uint32_t ttl);

}  // namespace zelto::supervision::dns
