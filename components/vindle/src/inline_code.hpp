// What a piece of interpreter code calls: the program text given to python -c, perl -e,
// php -r, ruby -e, node -e, lua -e, awk, PowerShell and the like, or echoed into one. The
// judgement is by the library calls the code makes, whatever the language: a socket joined
// to a process or its descriptors is a shell handed to the network; downloaded or decoded
// text passed to exec/eval is code run from elsewhere. Pure functions over text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelto::components::detail {

struct CodeFacts {
  std::string socket;   // the call that opens a network connection, empty when none
  std::string process;  // the call that hands descriptors or control to a process
  std::string fetch;    // the call that downloads
  std::string run;      // the call that runs text as code or as a command
  std::string decode;   // the call that decodes base64 text
  // Text given to system(), popen(), subprocess, child_process, backticks ...: shell commands
  // in their own right.
  std::vector<std::string> shell_commands;
  // When the code downloads: the files it names to write (open('/tmp/x','wb'),
  // urlretrieve(url, '/tmp/x'), writeFileSync('/tmp/x') ...) and the first web address in it.
  std::vector<std::string> saved_files;
  std::string url;

  bool reverse_shell() const { return !socket.empty() && !process.empty(); }
  bool runs_download() const { return !fetch.empty() && !run.empty(); }
  bool runs_decoded() const { return !decode.empty() && !run.empty(); }
};

// Reads `code` (any language, any bytes). Never throws.
CodeFacts read_code(std::string_view code);

}  // namespace zelto::components::detail
