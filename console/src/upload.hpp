// Multipart form parsing for file uploads, kept apart from the request code so it can be
// fed strings. Bounded by its input: it only splits the body it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::console {

// The "boundary=" parameter of a Content-Type (double quotes trimmed), or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct UploadedFile {
  std::string file_name;  // as sent ("upload" when the part names none), valid UTF-8
  std::string_view data;  // points into the body
};

// The last part whose header block contains name="file", or nullopt when there is none.
// The file name comes from that same part.
std::optional<UploadedFile> find_file_part(std::string_view body, std::string_view boundary);

// The name the upload is stored under: every character outside A-Z a-z 0-9 . _ - becomes
// "_"; an empty, "." or ".." result becomes "upload"; longer than 255 bytes is cut, keeping
// the extension.
std::string safe_upload_name(std::string_view file_name);

}  // namespace zelto::console
