// File upload scanning: multipart parsing, a private temporary folder, the scanner and the
// threat pattern memory.
#include "upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "routes.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/scans.hpp"

namespace zelto::console {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

// A fresh folder "zelto_scan_XXXXXX" in the system's temporary area (mode 0700), removed
// with everything in it when this object goes away, whatever happened in between.
class TempScanDir {
 public:
  TempScanDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelto_scan_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw FileError("Cannot create a temporary folder: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempScanDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempScanDir(const TempScanDir&) = delete;
  TempScanDir& operator=(const TempScanDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_new_file(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (const int err = common::write_all(fd, data); err != 0) {
    ::close(fd);
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(err));
  }
  if (::close(fd) != 0) {
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(errno));
  }
}

// The first `needle` in `text` at or after `start`, in time linear in both (glibc's memmem is
// the two-way search). A plain find compares the whole needle at almost every position when
// both are runs of one byte: a boundary of 60,000 dashes over a body of dashes took minutes of
// the console's one thread.
std::size_t find_bytes(std::string_view text, std::string_view needle, std::size_t start) {
  if (start > text.size()) return std::string_view::npos;
  if (needle.empty()) return start;
  // Also keeps an empty view's null data pointer away from memmem.
  if (text.size() - start < needle.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + start, text.size() - start, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

bool is_safe_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::size_t start = 0;
  while (start <= content_type.size()) {
    const std::size_t end = std::min(content_type.find(';', start), content_type.size());
    const std::string piece = common::trim(content_type.substr(start, end - start));
    if (common::starts_with(piece, "boundary=")) {
      std::string_view value = std::string_view(piece).substr(9);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<UploadedFile> find_file_part(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::optional<UploadedFile> found;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = find_bytes(body, delimiter, start);
    const std::string_view piece =
        body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (piece.find("Content-Disposition") != std::string_view::npos) {
      const std::size_t header_end = piece.find("\r\n\r\n");
      if (header_end != std::string_view::npos) {
        const std::string headers_text = common::sanitize_utf8(piece.substr(0, header_end));
        std::string_view part_body = piece.substr(header_end + 4);
        if (common::ends_with(part_body, "\r\n")) part_body.remove_suffix(2);
        if (headers_text.find("name=\"file\"") != std::string::npos) {
          // The name belongs to the same part as the data: a later part without a filename
          // does not inherit an earlier part's name.
          UploadedFile file{"upload", part_body};
          const std::size_t open = headers_text.find("filename=\"");
          if (open != std::string::npos) {
            const std::size_t value_start = open + 10;
            const std::size_t close = headers_text.find('"', value_start);
            if (close != std::string::npos) {
              file.file_name = headers_text.substr(value_start, close - value_start);
            }
          }
          found = std::move(file);
        }
      }
    }
    if (next == std::string_view::npos) break;
    start = next + delimiter.size();
  }
  return found;
}

std::string safe_upload_name(std::string_view file_name) {
  std::string name;
  for (std::size_t i = 0; i < file_name.size();) {
    const char32_t c = common::decode_utf8(file_name, i);
    name.push_back(is_safe_name_char(c) ? static_cast<char>(c) : '_');
  }
  if (name.empty() || name == "." || name == "..") return "upload";
  if (name.size() > kMaxNameBytes) {
    const std::size_t dot = name.rfind('.');
    const std::size_t ext_len = dot == std::string::npos ? 0 : name.size() - dot;
    if (dot == std::string::npos || dot == 0 || ext_len >= kMaxNameBytes) {
      name.resize(kMaxNameBytes);
    } else {
      name = name.substr(0, kMaxNameBytes - ext_len) + name.substr(dot);
    }
  }
  return name;
}

void handle_file_upload(Call& call) {
  const std::string content_type = call.header("Content-Type");
  if (content_type.find("multipart/form-data") == std::string::npos) {
    call.send_error(400, "Expected multipart/form-data");
    return;
  }
  const auto boundary = multipart_boundary(content_type);
  if (!boundary || boundary->empty()) {
    call.send_error(400, "Missing boundary");
    return;
  }
  const std::string body = call.read_body(MAX_UPLOAD_BYTES);
  const auto file = find_file_part(body, *boundary);
  if (!file) {
    call.send_error(400, "No file in upload");
    return;
  }

  TempScanDir dir;
  const std::filesystem::path path = dir.path() / safe_upload_name(file->file_name);
  write_new_file(path, file->data);

  // The name as sent tells a shell script by its extension (the stored name keeps it).
  const ScanReport report = scan_file(call.context.scanner.get(), path, file->file_name);
  add_history(call.context, "file", file->file_name, report.result);
  call.send_json(report.to_json());
}

}  // namespace zelto::console
