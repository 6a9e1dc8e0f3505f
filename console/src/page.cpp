#include "page.hpp"

#include "zelto/common/crypto.hpp"

namespace zelto::console {

std::string page_with_token(const std::string& token) {
  // Decoded once: the page is fixed for the life of the process.
  static const std::string page = common::base64_decode(EMBEDDED_HTML_B64);
  static constexpr std::string_view kHead = "<head>";
  // The token is URL-safe base64, so it needs no escaping inside the attribute.
  const std::string meta = "<head>\n<meta name=\"session-token\" content=\"" + token + "\">";
  std::string out;
  out.reserve(page.size() + meta.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = page.find(kHead, start);
    if (at == std::string::npos) break;
    out.append(page, start, at - start);
    out += meta;
    start = at + kHead.size();
  }
  out.append(page, start, std::string::npos);
  return out;
}

}  // namespace zelto::console
