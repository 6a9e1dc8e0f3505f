// The console's upload parser. Input: a Content-Type line, then the body. Whatever the body,
// the file found lies inside it, and the name it is stored under is a plain file name.
#include "fuzz_support.hpp"
#include "upload.hpp"

namespace zc = zelto::console;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = zelto::fuzz::first_line(zelto::fuzz::as_text(data, size));
  const auto boundary = zc::multipart_boundary(content_type);
  if (!boundary) return 0;
  const auto file = zc::find_file_part(body, *boundary);
  if (!file) return 0;
  zelto::fuzz::check(file->data.data() >= body.data() &&
                         file->data.data() + file->data.size() <= body.data() + body.size(),
                     "the file's bytes lie inside the body");
  const std::string name = zc::safe_upload_name(file->file_name);
  zelto::fuzz::check(!name.empty() && name.size() <= 255 && name != "." && name != "..",
                     "a stored name is a plain file name");
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    zelto::fuzz::check(ok, "a stored name holds only safe characters");
  }
  return 0;
}
