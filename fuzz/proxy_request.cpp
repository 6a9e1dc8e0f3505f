// The proxy's HTTP side: a request header read by the same parser with the same limits, then
// the CONNECT authority or the absolute-form target (and its Host header) as the proxy reads
// them. The URL a connection is judged by must name exactly the host and port that would be
// dialled, as the policy's own normalisation reads it.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "fuzz_support.hpp"
#include "proxy_target.hpp"
#include "zelto/policy/normalise.hpp"

namespace http = boost::beast::http;
namespace zs = zelto::supervision;

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

void check_judged_host(const std::string& url, const zs::Authority& dialled) {
  const auto judged = zelto::policy::normalise_net_target(url);
  const bool v6 = dialled.host.find(':') != std::string::npos;
  const std::string expected = v6 ? "[" + dialled.host + "]" : dialled.host;
  if (judged.host != expected) {
    std::fprintf(stderr, "judged %s as host \"%s\", dialled \"%s\"\n", url.c_str(),
                 judged.host.c_str(), expected.c_str());
  }
  zelto::fuzz::check(judged.host == expected, "the judged host is the dialled host");
}

void check_target(std::string_view target, bool connect, std::string_view host_field) {
  if (connect) {
    const auto a = zs::parse_authority(target, 0);
    if (!a) return;
    zelto::fuzz::check(a->port != 0, "a tunnel names its port");
    check_judged_host(zs::tunnel_url(*a), *a);
    return;
  }
  const auto t = zs::parse_absolute_target(target);
  if (!t) return;
  zelto::fuzz::check(!t->path.empty() && t->path.front() == '/', "the path is in origin form");
  const std::string url = zs::http_url(*t);
  check_judged_host(url, t->authority);
  const auto again = zs::parse_absolute_target(url);
  zelto::fuzz::check(again && again->authority.host == t->authority.host &&
                         again->authority.port == t->authority.port && again->path == t->path,
                     "the judged URL reads back to the same target");
  if (!host_field.empty()) (void)zs::parse_authority(host_field, 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelto::fuzz::as_text(data, size);
  // The request line's target alone, so the target readers are reached without a header.
  const auto [first, rest] = zelto::fuzz::first_line(bytes);
  check_target(first, false, {});
  check_target(first, true, {});

  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && used < bytes.size()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const auto host = req.find(http::field::host);
  const auto target = req.target();
  std::string_view host_field;
  if (host != req.end()) host_field = {host->value().data(), host->value().size()};
  check_target({target.data(), target.size()}, req.method() == http::verb::connect, host_field);
  return 0;
}
