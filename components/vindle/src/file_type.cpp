/*
 * Names a file's kind from its leading bytes and full size, and recognises the EICAR test file.
 * Signatures are tried in a fixed order and the first match wins: native executables first, then a
 * #! line (whose interpreter picks the script kind), then archives, images and PDF. Anything left
 * over is split into text or data by a byte scan. Lengths are checked before any fixed offset is
 * read.
 */
#include "file_type.hpp"

#include <array>
#include <cstring>

namespace zelto::components::detail {

namespace {

bool starts(std::string_view head, std::string_view magic) {
  return head.starts_with(magic);
}

// The caller must ensure at + 4 <= head.size(); bytes are folded from the highest address down, so
// bytes 3C 00 00 00 give 0x3C.
std::uint32_t read_le32(std::string_view head, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
  return v;
}

// Bytes CA FE BA BE at `at` give 0xCAFEBABE.
std::uint32_t read_be32(std::string_view head, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
  return v;
}

// "#!/usr/bin/env python3 -u" -> "python3"; "#!/bin/sh" -> "sh".
std::string interpreter_of(std::string_view head) {
  // Only called once head starts with "#!"; the line skips those two bytes and stops at the first
  // newline, or at the end of head when none is found.
  std::size_t end = head.find('\n');
  std::string_view line = head.substr(2, end == std::string_view::npos ? head.size() - 2 : end - 2);
  auto next_word = [&line]() {
    std::size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return std::string_view{};
    std::size_t e = line.find_first_of(" \t\r", b);
    std::string_view word = line.substr(b, e == std::string_view::npos ? line.size() - b : e - b);
    // Dropping the consumed word lets the next call continue from the following word.
    line = e == std::string_view::npos ? std::string_view{} : line.substr(e);
    return word;
  };
  std::string_view program = next_word();
  std::size_t slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // For "env", option words such as "-S" are skipped; when no word follows, the name comes out
  // empty and the script stays a plain "script".
  if (name == "env") {
    std::string_view arg = next_word();
    while (arg.starts_with("-")) arg = next_word();
    name = arg;
  }
  // Capped at 40 characters, so a long #! line cannot make the description long.
  return std::string(name.substr(0, 40));
}

FileType script_type(std::string_view head) {
  std::string interpreter = interpreter_of(head);
  std::string description = "script";
  if (interpreter.starts_with("python")) {
    description = "Python script";
  } else if (interpreter == "sh" || interpreter == "bash" || interpreter == "dash" ||
             interpreter == "zsh" || interpreter == "ksh") {
    description = "shell script";
  } else if (interpreter.starts_with("perl")) {
    description = "Perl script";
  } else if (interpreter.starts_with("node")) {
    description = "Node.js script";
  } else if (interpreter.starts_with("ruby")) {
    description = "Ruby script";
  } else if (!interpreter.empty()) {
    description = "script (" + interpreter + ")";
  }
  // Every #! file counts as both a program and a script, including the generic "script" kind.
  return {description, true, true};
}

bool looks_like_text(std::string_view head) {
  for (unsigned char c : head) {
    if (c == 0) return false;
    // ESC is accepted so text carrying terminal colour sequences still counts as text.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v' && c != 0x1B) {
      return false;
    }
  }
  return true;
}

}  // namespace

FileType detect_file_type(std::string_view head, std::uint64_t size) {
  // Checked before any signature, since an empty file has no head to match.
  if (size == 0) return {"empty file"};
  if (starts(head,
             "\x7f"
             "ELF"))
    return {"ELF executable", true};
  if (starts(head, "MZ")) {
    // The PE header offset sits at 0x3C; "PE\0\0" there marks a Windows program.
    if (head.size() >= 0x40) {
      std::uint32_t pe = read_le32(head, 0x3C);
      // With e.g. 0x80 stored at 0x3C and "PE\0\0" at offset 0x80, the file is a PE program; any
      // other MZ file falls back to DOS/Windows.
      if (pe + 4 <= head.size() && head.substr(pe, 4) == std::string_view("PE\0\0", 4)) {
        return {"Windows (PE) executable", true};
      }
    }
    return {"DOS/Windows executable", true};
  }
  if (head.size() >= 4) {
    const std::uint32_t be = read_be32(head, 0);
    if (be == 0xFEEDFACE || be == 0xFEEDFACF || be == 0xCEFAEDFE || be == 0xCFFAEDFE) {
      return {"Mach-O executable", true};
    }
    // 0xCAFEBABE starts both Mach-O universal binaries and Java classes; a universal binary
    // holds a small count of architectures where a class file holds its version (>= 45).
    if (be == 0xCAFEBABE && head.size() >= 8) {
      // A count of 2 architectures gives universal; version 52 gives a Java class.
      return read_be32(head, 4) < 45 ? FileType{"Mach-O universal executable", true}
                                     : FileType{"Java class file"};
    }
  }
  if (starts(head, "#!")) return script_type(head);
  if (starts(head, "PK\x03\x04") || starts(head, "PK\x05\x06")) return {"ZIP archive"};
  if (starts(head, "\x1f\x8b")) return {"gzip archive"};
  if (starts(head, "BZh")) return {"bzip2 archive"};
  if (starts(head, std::string_view("\xFD"
                                    "7zXZ\0",
                                    6)))
    return {"xz archive"};
  if (starts(head, "7z\xBC\xAF\x27\x1C")) return {"7-Zip archive"};
  if (starts(head, "Rar!\x1A\x07")) return {"RAR archive"};
  if (starts(head, "\x28\xB5\x2F\xFD")) return {"zstd archive"};
  // The tar signature sits at offset 257, so the head must hold at least 262 bytes.
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return {"tar archive"};
  if (starts(head, "\x89PNG\r\n\x1A\n")) return {"PNG image"};
  if (starts(head, "\xFF\xD8\xFF")) return {"JPEG image"};
  if (starts(head, "GIF87a") || starts(head, "GIF89a")) return {"GIF image"};
  if (starts(head, "%PDF-")) return {"PDF document"};
  // A non-empty file whose head is empty passes this scan and is called text.
  if (looks_like_text(head)) return {"text"};
  return {"data"};
}

const std::string& eicar_string() {
  // Two halves joined at run time (see the header).
  static const std::string text =
      std::string(R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$)") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return text;
}

bool is_eicar_file(std::string_view head, std::uint64_t size) {
  // The 128-byte size limit comes first, so any larger file fails however it starts.
  if (size > 128 || !head.starts_with(eicar_string())) return false;
  for (unsigned char c : head.substr(eicar_string().size())) {
    // 0x1A is also accepted as trailing filler along with white space.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0x1A) return false;
  }
  return true;
}

}  // namespace zelto::components::detail
