// The console page, embedded at build time (base64 of the UTF-8 document).
#pragma once

#include <string>

namespace zelto::console {

extern const char* const EMBEDDED_HTML_B64;

// The page with `<meta name="session-token" content="TOKEN">` on its own line after
// every "<head>".
std::string page_with_token(const std::string& token);

}  // namespace zelto::console
