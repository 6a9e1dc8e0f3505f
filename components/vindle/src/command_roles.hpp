// What one simple command is, seen through the wrappers that only pass it on (sudo, env,
// nohup, timeout, xargs, busybox, ...): the program that really runs, whether it runs code and
// where that code comes from, and the small vocabulary of places and tools the rules talk
// about (shells, interpreters, downloaders, network tools, start-up files, secrets, logs).
// Pure functions over the parsed words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell_syntax.hpp"

namespace zelto::components::detail {

struct CommandView {
  const Command* command = nullptr;
  std::size_t start = 0;     // index of the program's word after the wrappers
  std::string program;       // its base name ("bash" for /usr/bin/bash); the text when dynamic
  bool dynamic = false;      // the program is only known at run time ($cmd, $(...))
  bool inert = false;        // asks for help or a version and does nothing else
  std::string interpreter;   // "python", "perl", ... when the program is a language interpreter
  bool shell = false;        // a shell (sh, bash, zsh, ...) or a queue that runs shell text (at)
  int code_word = -1;        // word holding the program text (sh -c, python -c, perl -e, awk)
  int file_word = -1;        // word naming the script file it runs
  bool reads_stdin = false;  // takes its program from standard input
  bool interactive = false;  // -i
  bool reads_code_from_loop = false;  // `while read l; do $l; done`, `... do eval "$l"`
  // Shell text the command hands to a shell of its own (sh -c, su -c, env -S, watch ...).
  std::vector<std::string> nested_scripts;

  // Shells, interpreters and commands known only at run time run whatever text they are given.
  bool runs_commands() const { return shell || !interpreter.empty() || dynamic; }

  std::vector<std::string> operands() const;  // words after the program not starting with '-'
  std::string joined_operands() const;        // every word after the program, space-joined
  bool has_short(char letter) const;          // -x, or x inside a cluster such as -rfx
  bool has_long(std::string_view option) const;
  bool has_word(std::string_view word) const;
  // The value of -u 0, -u0, --uid 0 or --uid=0; empty when absent.
  std::string option_value(std::string_view short_option, std::string_view long_option) const;
  std::string describe() const;  // "a shell (bash)", "python3", ...
};

CommandView view_of(const Command& command);

std::string base_name(std::string_view path);
std::string normal_path(std::string_view path);
bool same_file(std::string_view a, std::string_view b);

bool is_shell(std::string_view program);
std::string interpreter_of(std::string_view program);    // empty when not an interpreter
bool is_shell_path(std::string_view path);               // /bin/bash, $(which sh), ...
bool names_shell_or_interpreter(std::string_view path);  // bash, /usr/bin/python3, $(which perl)

bool is_downloader(std::string_view program);
std::string download_url(const CommandView& v);  // the URL it fetches; empty when none seen
std::vector<std::string> download_destinations(const CommandView& v, const Command& c);
bool is_decoder(const CommandView& v);  // base64 -d, xxd -r, openssl enc -d, rev, ...
bool decode_base64(std::string_view text, std::string& out);

bool is_netcat(std::string_view program);
bool netcat_runs_program(const CommandView& v, std::string& program);
std::string netcat_exec_flag(const CommandView& v);
bool socat_runs_program(const CommandView& v, std::string& program);
bool is_network_endpoint(const CommandView& v);  // nc, socat, telnet, openssl s_client, ...
bool is_network_sender(const CommandView& v);    // anything that can carry data off
bool is_socket_path(std::string_view path);      // /dev/tcp/..., /dev/udp/...

// The text echo or printf writes: echo's words after its options (escapes read under -e),
// printf's format with each conversion filled by the next argument (the format used again
// while arguments remain). Empty for any other program.
std::string printed_text(const CommandView& v);

bool is_write(std::string_view op);
std::vector<std::string> write_targets(const CommandView& v, const Command& c);

struct PersistencePlace {
  enum class Kind {
    None,
    StartupFile,
    Schedule,
    Service,
    Autostart,
    AuthorizedKeys,
    Preload,
    Accounts
  };
  Kind kind = Kind::None;
  std::string what;  // the finding for a plain write there
};
PersistencePlace persistence_place(std::string_view path);
std::string strip_schedule(std::string_view crontab_line);
std::string unit_command(std::string_view unit_text);
bool redefines_privileged_command(std::string_view text, std::string& name);
bool runs_hidden_or_background(std::string_view text);
bool runs_from_hidden_place(std::string_view text);  // names /tmp/x, /dev/shm/x or a .hidden file
bool adds_uid0_line(std::string_view text);

bool reads_secrets_for_a_living(std::string_view program);  // ssh, ssh-add, kubectl, ...
std::string secret_kind(std::string_view path);             // empty when not a secret
// scp or rsync of local files to [user@]host:path: the files in `sources`.
bool copies_to_another_machine(const CommandView& v, std::vector<std::string>& sources,
                               std::string& destination);

// A word as the shell would need it written to read it back as that one word.
std::string shell_quoted(std::string_view word);

bool is_vital_folder(std::string_view path);  // /, ~, /etc, /usr/* ...
bool is_disk_device(const std::string& path);
bool is_device_sink(std::string_view path);
bool makes_executable(const CommandView& v);
bool sets_setuid(std::string_view mode);
bool is_temporary_or_hidden(std::string_view path);
bool is_history_file(std::string_view path);
bool is_log_path(std::string_view path);
bool stops_security_tool(const CommandView& v, std::string& tool);
// journalctl --vacuum-time=1s and the like: the journal cut down to nothing. `limit` names it.
bool vacuums_nearly_all(const CommandView& v, std::string& limit);

}  // namespace zelto::components::detail
