#include "inline_code.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Calls that open a network connection, across the interpreters found on Linux machines.
constexpr std::array kSocketCalls = {
    "socket.socket",
    "create_connection",
    "socket.fromfd",
    "IO::Socket",
    "use Socket",
    "TCPSocket",
    "TCPServer",
    "UDPSocket",
    "Socket.new",
    "Socket.tcp",
    "fsockopen",
    "socket_create",
    "stream_socket_client",
    "stream_socket_server",
    "net.connect",
    "net.Socket",
    "net.createConnection",
    "require('net')",
    "require(\"net\")",
    "socket.tcp",
    "socket.connect",
    "/inet/tcp/",
    "/inet/udp/",
    "/inet4/tcp/",
    "/inet6/tcp/",
    "Sockets.TCPClient",
    "TCPClient(",
    "ztcp ",
    "socket(S,",
    "socket(SOCK",
    "NetSocket",
    "Socket(",
    "[socket ",
    "(\"socket\")",
    "('socket')",
    "net.Dial",
    "Deno.connect",
    "Bun.connect",
};

// Calls that give a process the connection: descriptors duplicated onto it, a terminal
// spawned, a command run or a child started.
constexpr std::array kProcessCalls = {
    "pty.spawn",         "dup2",          "subprocess",    "os.system",   "os.popen",
    "os.exec",           "popen",         "child_process", "spawn(",      "execSync",
    "shell_exec",        "passthru",      "proc_open",     "os.execute",  "io.popen",
    "/bin/sh",           "/bin/bash",     "sh -i",         "bash -i",     "cmd.exe",
    "Invoke-Expression", "iex ",          "iex(",          "open(STDIN",  "open(STDOUT",
    "open STDIN",        "exec(",         "exec \"",       "exec '",      "exec {",
    "system(",           "system \"",     "system '",      "%x(",         "%x{",
    "IO.popen",          "Process.spawn", "getline c",     "getline cmd", "fdopen(",
    "system$",           "exec $",        "exec.Command",  "Deno.Command", "Deno.run",
    "Bun.spawn",
};

constexpr std::array kFetchCalls = {
    "urlopen",
    "urlretrieve",
    "urllib.request",
    "urllib2",
    "requests.get",
    "httpx.get",
    "http.client",
    "LWP::Simple",
    "LWP::UserAgent",
    "HTTP::Tiny",
    "getstore(",
    "open-uri",
    "URI.open",
    "Net::HTTP",
    "file_get_contents(\"http",
    "file_get_contents('http",
    "curl_exec",
    "https.get",
    "http.get(",
    "fetch(",
    "wget.download",
    "DownloadString",
    "DownloadFile",
    "Invoke-WebRequest",
    "Net.WebClient",
    "socket.http",
    "http.request",
    "require(\"http\")",
    "require('http')",
    "require(\"https\")",
    "require('https')",
};

// Calls that run text: as code in the interpreter itself, or as a command.
constexpr std::array kRunCalls = {
    "exec(",    "eval(",        "eval ",     "compile(",      "loadstring(",
    "load(",    "new Function", "vm.run",    "instance_eval", "Invoke-Expression",
    "iex ",     "iex(",         "os.system", "subprocess",    "system(",
    "popen",    "os.execute",   "execSync",  "child_process", "shell_exec",
    "passthru", "| iex",        "|iex",
};

// Base64, hexadecimal, rot13 and compressed text made back into what it hides.
constexpr std::array kDecodeCalls = {
    "b64decode",        "decode_base64",  "base64_decode",   "'base64')",      "\"base64\")",
    "FromBase64String", "atob(",          "unpack(\"m",      "unpack('m",      ".unpack1(\"m",
    "bytes.fromhex",    "unhexlify",      "codecs.decode(",  "zlib.decompress", "gzip.decompress",
    "marshal.loads",    "pack(\"H",       "pack('H",         "'hex')",         "\"hex\")",
    "hex2bin(",         "gzinflate(",     "gzuncompress(",   "str_rot13(",     "fromCharCode(",
};

// Calls whose first string argument is a shell command line (or, as a list of strings, the
// program and its arguments).
constexpr std::array kShellCalls = {
    "exec \"",
    "exec '",
    "system \"",
    "system '",
    "os.execvp(",
    "os.execv(",
    "os.execl(",
    "os.execlp(",
    "os.spawnlp(",
    "os.posix_spawnp(",
    ".spawn(",
    "spawnSync(",
    "execFile(",
    "execFileSync(",
    "IO.popen(",
    "Process.spawn(",
    "os.system(",
    "os.popen(",
    "subprocess.call(",
    "subprocess.run(",
    "subprocess.Popen(",
    "check_output(",
    "check_call(",
    "getoutput(",
    "getstatusoutput(",
    "system(",
    "popen(",
    "execSync(",
    "exec(",
    "shell_exec(",
    "passthru(",
    "os.execute(",
    "io.popen(",
    "spawnSync(",
    "IO.popen(",
    "%x(",
};

template <std::size_t N>
std::string first_found(std::string_view code, const std::array<const char*, N>& calls) {
  for (const char* call : calls) {
    if (code.find(call) != std::string_view::npos) {
      std::string name(call);
      while (!name.empty() && (name.back() == '(' || name.back() == ' ' || name.back() == ',' ||
                               name.back() == '"' || name.back() == '\'' || name.back() == '{')) {
        name.pop_back();
      }
      while (!name.empty() && (name.front() == '|' || name.front() == ' ')) name.erase(0, 1);
      return name;
    }
  }
  return {};
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The quoted string literals starting at `at`: one, or the arguments of a call, or (with
// `lists`) the elements of a list and backquoted strings too.
std::vector<std::string> literals_after(std::string_view code, std::size_t at, bool lists = false) {
  std::vector<std::string> out;
  std::size_t i = at;
  auto skip_space = [&] {
    while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || (lists && code[i] == '['))) ++i;
  };
  skip_space();
  while (i < code.size() &&
         (code[i] == '"' || code[i] == '\'' || (lists && code[i] == '`'))) {
    const char quote = code[i++];
    std::string piece;
    while (i < code.size() && code[i] != quote) {
      if (code[i] == '\\' && i + 1 < code.size()) ++i;
      piece += code[i++];
    }
    ++i;
    out.push_back(std::move(piece));
    skip_space();
    if (i < code.size() && code[i] == ',') {
      ++i;
      skip_space();
    } else {
      break;
    }
  }
  return out;
}

// The quoted string literals starting at `at` (one, or the elements of a list), joined by
// spaces. Empty when no literal follows.
std::string literal_after(std::string_view code, std::size_t at) {
  return zelto::common::join(literals_after(code, at, true), " ");
}

// Calls that name a file to write: its path is their first string argument, or the last for
// urlretrieve(url, path).
constexpr std::array kFileWrites = {
    "open(",       "writeFileSync(", "createWriteStream(", "file_put_contents(", "File.write(",
    "IO.write(",   "IO.binwrite(",   "File.open(",         "fopen(",             "-OutFile ",
    "urlretrieve(",
};

// A downloading program's first web address, and the files it writes.
void read_saved_files(std::string_view code, CodeFacts& facts) {
  std::size_t first = std::string_view::npos;
  for (const char* q : {"\"http://", "'http://", "\"https://", "'https://"}) {
    first = std::min(first, code.find(q));
  }
  if (first != std::string_view::npos) {
    const std::size_t end = code.find(code[first], first + 1);
    if (end != std::string_view::npos) facts.url = std::string(code.substr(first + 1, end - first - 1));
  }
  for (const char* call : kFileWrites) {
    const std::size_t length = std::strlen(call);
    for (std::size_t at = code.find(call); at != std::string_view::npos;
         at = code.find(call, at + length)) {
      const std::vector<std::string> args = literals_after(code, at + length);
      if (args.empty()) continue;
      const std::string& path = std::strcmp(call, "urlretrieve(") == 0 ? args.back() : args.front();
      if (!path.empty() && !path.starts_with("http")) facts.saved_files.push_back(path);
      if (facts.saved_files.size() >= 16) return;
    }
  }
}

// Python's socket module under another name (`import socket as S` then `S.socket()`), or its
// names imported into the code (`from socket import *` then `socket()`): "socket.socket" when
// a connection is made through it, else empty.
std::string renamed_python_socket(std::string_view code) {
  const auto identifier_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = code.find("socket as "); at != std::string_view::npos;
       at = code.find("socket as ", at + 1)) {
    std::size_t end = at + 10;
    while (end < code.size() && code[end] == ' ') ++end;
    const std::size_t start = end;
    while (end < code.size() && identifier_char(code[end])) ++end;
    if (end == start) continue;
    const std::string alias(code.substr(start, end - start));
    if (code.find(alias + ".socket(") != std::string_view::npos ||
        code.find(alias + ".create_connection(") != std::string_view::npos) {
      return "socket.socket";
    }
  }
  if (code.find("from socket import") != std::string_view::npos &&
      code.find(".connect(") != std::string_view::npos) {
    return "socket.socket";
  }
  return {};
}

}  // namespace

CodeFacts read_code(std::string_view code) {
  CodeFacts facts;
  facts.socket = first_found(code, kSocketCalls);
  if (facts.socket.empty()) facts.socket = renamed_python_socket(code);
  if (!facts.socket.empty()) {
    facts.process = first_found(code, kProcessCalls);
    // awk talks to a socket through the coprocess operator and runs commands with another
    // coprocess or system(): two reads or a system() call make it a shell.
    if (facts.process.empty() && facts.socket.find("/inet") != std::string::npos &&
        count(code, "getline") >= 2) {
      facts.process = "a command coprocess";
    }
  }
  facts.fetch = first_found(code, kFetchCalls);
  facts.decode = first_found(code, kDecodeCalls);
  if (!facts.fetch.empty() || !facts.decode.empty()) facts.run = first_found(code, kRunCalls);
  if (!facts.fetch.empty()) read_saved_files(code, facts);
  for (const char* call : kShellCalls) {
    const std::size_t length = std::strlen(call);
    for (std::size_t at = code.find(call); at != std::string_view::npos;
         at = code.find(call, at + length)) {
      // "exec \"" ends on the literal's opening quote.
      const bool on_quote = call[length - 1] == '"' || call[length - 1] == '\'';
      std::string command = literal_after(code, at + length - (on_quote ? 1 : 0));
      if (!command.empty()) facts.shell_commands.push_back(std::move(command));
    }
  }
  // Backticks run a shell command in perl, ruby and php code.
  for (std::size_t open = code.find('`'); open != std::string_view::npos;) {
    const std::size_t close = code.find('`', open + 1);
    if (close == std::string_view::npos) break;
    facts.shell_commands.emplace_back(code.substr(open + 1, close - open - 1));
    open = code.find('`', close + 1);
  }
  return facts;
}

}  // namespace zelto::components::detail
