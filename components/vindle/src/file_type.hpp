// File type by magic bytes, judged from the first bytes of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::components::detail {

// How many leading bytes detection looks at.
inline constexpr std::size_t kTypeHeadSize = 1024;

struct FileType {
  std::string description;  // "ELF executable", "Python script", "PNG image", "text", ...
  bool is_program = false;  // runs directly: native executable or script with a #! line
  bool is_script = false;   // a #! script (a subset of programs)
};

// `head` is the first bytes of the file (up to kTypeHeadSize), `size` its full size.
FileType detect_file_type(std::string_view head, std::uint64_t size);

// The EICAR anti-virus test string, built at run time so this library's own bytes never
// carry it (other scanners on the machine would flag the library).
const std::string& eicar_string();

// True for an EICAR test file: the string at the start, optionally followed by white space,
// 128 bytes at most in total.
bool is_eicar_file(std::string_view head, std::uint64_t size);

}  // namespace zelto::components::detail
