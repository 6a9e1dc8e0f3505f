// The three scan operations as pure functions over their input, kept apart from the
// scanner object so tests and benchmarks can call them directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/common/regex.hpp"
#include "zelto/components/vindle.hpp"

namespace zelto::components::detail {

// Findings for one command line: its words joined by single spaces and read by `parser` as a
// shell script. Sets the level and appends findings; never throws on any input.
class ShellParser;
void check_command(const std::vector<std::string>& words, ShellParser& parser, ScanResult& result);

// Findings for a program's text in `program`'s language (a Python, Perl, Ruby, Node, PHP or
// Lua file): a connection joined to a process, downloaded or decoded code run, and the
// command lines it hands to a shell. `small`: the whole file is short enough to be a payload
// (its findings count in full); a large program's are worth a look. Never throws.
void check_code(std::string_view code, const std::string& program, bool small, ShellParser& parser,
                ScanResult& result);

// Findings for one URL text; a text that does not parse is a finding. Never throws on any
// input.
void check_url(const std::string& url, ScanResult& result);

// How far a script fetched from `url` to be run can be trusted: SUSPICIOUS for an https URL
// to a named host with nothing else wrong, MALICIOUS otherwise (plain http, an address, a URL
// finding). `described` says where it comes from, for a finding.
ThreatLevel download_source(const std::string& url, std::string& described);

// Streams the file once: size, SHA-256, entropy, type, findings. Throws zelto::FileError when
// the file cannot be opened or read. `buffer` is the read buffer, allocated on first use and
// kept by the caller so repeated scans do not allocate one each.
void check_file(const std::string& path, ScanResult& result,
                std::unique_ptr<unsigned char[]>& buffer, ShellParser& parser);

// The shape of data encoded into a URL: a long run of base64 or hex alphabet, or of percent
// escapes.
const common::Regex& encoded_blob();

// Adds a SUSPICIOUS finding when `blob` (encoded_blob() by default) is found in any of the URL
// `parts`. A search that hits the match or depth limit cannot say "no blob": then the finding
// says the URL could not be checked to the end, so such a URL is never reported clean.
void check_encoded_blobs(const std::vector<std::string>& parts, ScanResult& result,
                         const common::Regex& blob = encoded_blob());

// Raises the result's level to `level` when it is higher and appends `finding`.
void add_finding(ScanResult& result, ThreatLevel level, std::string finding);

}  // namespace zelto::components::detail
