/*
 * Classifies one tokenized shell command. view_of strips wrapper commands such as sudo, env and
 * timeout from the front of a Command's words, then finds the program that really runs. It also
 * records where that program gets its code: shell -c text, an interpreter's code or file word, or
 * standard input. Command lines carried inside options (git config values, find -exec, ssh
 * ProxyCommand, docker run, tmux) are collected as nested scripts. The resulting CommandView
 * points at the Command and stores the program word's index, so the Command must outlive the view.
 * The free functions after it answer narrower questions about a view or a path: downloads and
 * their files, decoders, network endpoints, writes, persistence places, secrets and security tools
 * being stopped.
 */
#include "command_roles.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Exact-match linear search. Unused trailing slots of a fixed-size array are empty string_views,
// so they can never match a non-empty item.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Commands that run the rest of their words as another command, and how to skip their own
// options: short options that take a value, long ones that do, and plain operands (a
// duration, a user, a folder) before the command.
struct Wrapper {
  std::string_view name;
  // Every letter here takes a value, either the rest of the same word or the next word.
  std::string_view value_shorts;
  // Long options that take the next word as their value when written without '='.
  std::array<std::string_view, 6> value_longs;
  // How many plain words come before the wrapped command, e.g. 1 for timeout's duration or
  // chroot's folder.
  int leading_operands;
};

// The array size must equal the number of entries. wrapper_of returns the first entry whose name
// matches. Example: with {"timeout", "sk", ..., 1}, `timeout -s KILL 5 make` skips -s and its
// value KILL, takes 5 as the one leading operand, and lands on make.
constexpr std::array<Wrapper, 34> kWrappers = {{
    {"sudo", "ughpCDrtUT", {"--user", "--group", "--host", "--prompt", "--chdir", "--role"}, 0},
    {"doas", "uC", {}, 0},
    {"pkexec", "", {"--user"}, 0},
    {"run0", "u", {"--user"}, 0},
    {"env", "uCS", {"--unset", "--chdir", "--split-string"}, 0},
    {"nohup", "", {}, 0},
    {"coproc", "", {}, 0},
    {"setsid", "", {}, 0},
    {"time", "fo", {"--format", "--output"}, 0},
    {"command", "", {}, 0},
    {"builtin", "", {}, 0},
    {"exec", "a", {}, 0},
    {"nice", "n", {"--adjustment"}, 0},
    {"ionice", "cnp", {"--class", "--classdata", "--pid"}, 0},
    {"timeout", "sk", {"--signal", "--kill-after"}, 1},
    {"stdbuf", "ioe", {"--input", "--output", "--error"}, 0},
    {"chrt", "", {}, 1},
    {"taskset", "", {}, 1},
    {"unbuffer", "", {}, 0},
    {"rlwrap", "fHlopPsSz", {}, 0},
    {"torsocks", "uapP", {}, 0},
    {"proxychains", "f", {}, 0},
    {"proxychains4", "f", {}, 0},
    {"xargs",
     "IadELnPs",
     {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--replace"},
     0},
    {"watch", "n", {"--interval"}, 0},
    {"busybox", "", {}, 0},
    {"chroot", "", {"--userspec", "--groups"}, 1},
    {"flock", "wE", {"--timeout", "--conflict-exit-code"}, 1},
    {"gosu", "", {}, 1},
    {"su-exec", "", {}, 1},
    {"ssh-agent", "", {}, 0},
    {"dbus-launch", "", {}, 0},
    {"systemd-run",
     "pEu",
     {"--unit", "--property", "--setenv", "--uid", "--gid", "--description"},
     0},
    {"runuser", "ugs", {"--user", "--group", "--shell"}, 0},
}};

// Returns a pointer into the static table, so it stays valid for the whole program. Returns
// nullptr for any name that is not a known wrapper.
const Wrapper* wrapper_of(std::string_view name) {
  for (const Wrapper& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// Skips one wrapper's options and operands, starting after its name. Returns the index of the
// wrapped command's first word, or words.size() when it wraps nothing. Values of options that
// hand a command line over (su -c, env -S, flock -c) go to `nested`.
std::size_t skip_wrapper(const Wrapper& wrapper, const std::vector<Word>& words, std::size_t at,
                         std::vector<std::string>& nested) {
  // Leading operands consumed so far, compared with wrapper.leading_operands.
  int operands = 0;
  while (at < words.size()) {
    const std::string& w = words[at].text;
    // "--" ends the wrapper's options, so the next word is the command even if it starts with '-'.
    if (w == "--") return at + 1;
    // env's NAME=VALUE assignments come before the command and are not options, so each is
    // skipped.
    if (wrapper.name == "env" && !w.starts_with("-") && w.find('=') != std::string::npos) {
      ++at;
      continue;
    }
    // The option name is the text before any '='. It takes the next word only when it is listed
    // and has no inline value. So `--user=root` uses one word and `--user root` uses two.
    if (w.starts_with("--") && w.size() > 2) {
      const std::string name = w.substr(0, w.find('='));
      const bool takes = listed(wrapper.value_longs, name) && w.find('=') == std::string::npos;
      // These two options carry a whole command line. It comes from after '=' or from the next
      // word, and is saved only when another word follows.
      if ((name == "--split-string" || name == "--command") && at + 1 < words.size()) {
        nested.push_back(w.find('=') != std::string::npos ? w.substr(w.find('=') + 1)
                                                          : words[at + 1].text);
      }
      at += takes ? 2 : 1;
      continue;
    }
    // A short-option cluster, or nice's +N form. The first letter that takes a value ends the
    // cluster. `sudo -uroot id` gets its value from inside the word, so next stays at+1. `sudo -u
    // root id` consumes root, so next becomes at+2.
    if (w.size() > 1 && (w[0] == '-' || (w[0] == '+' && wrapper.name == "nice"))) {
      std::size_t next = at + 1;
      for (std::size_t k = 1; k < w.size(); ++k) {
        const char letter = w[k];
        // runuser -c, flock -c and env -S hand a command line over. The value is handled like any
        // option value and is also pushed to nested.
        const bool hands_over =
            (letter == 'c' && (wrapper.name == "runuser" || wrapper.name == "flock")) ||
            (letter == 'S' && wrapper.name == "env");
        if (wrapper.value_shorts.find(letter) != std::string_view::npos || hands_over) {
          std::string value;
          if (k + 1 < w.size()) {
            value = w.substr(k + 1);
          } else if (next < words.size()) {
            value = words[next].text;
            ++next;
          }
          if (hands_over) nested.push_back(value);
          break;
        }
      }
      // flock -c's command already went to nested, so nothing is wrapped. Returning words.size()
      // makes view_of keep flock itself as the program.
      if (wrapper.name == "flock" && w == "-c") return words.size();
      at = next;
      continue;
    }
    // The first plain words, up to the wrapper's count, are its own operands: a duration, user or
    // folder.
    if (operands < wrapper.leading_operands) {
      ++operands;
      ++at;
      continue;
    }
    // The first word that is not an option, assignment or operand is the wrapped command.
    return at;
  }
  // The words ran out, so the wrapper wraps nothing.
  return at;
}

// Matched against the base name exactly, so a name with a version or suffix (bash5) is not a shell
// here.
constexpr std::array<std::string_view, 18> kShells = {
    "sh",  "bash", "dash", "zsh", "ksh",   "ksh93", "mksh", "pdksh", "oksh",
    "csh", "tcsh", "fish", "ash", "rbash", "yash",  "posh", "loksh", "hush"};

// The words that give an interpreter its program on the command line.
struct Language {
  // Matched as a prefix, so version suffixes are accepted.
  std::string_view prefix;  // program names starting with this ("python3.11")
  // The shared name stored in CommandView::interpreter, so pypy and python report alike.
  std::string_view name;
  // Options whose value, in the next word or joined to the option, is program text. Empty slots
  // are skipped.
  std::array<std::string_view, 5> code_options;
  std::string_view value_shorts;  // options whose value is the next word
};

// language_of takes the first entry whose prefix matches and leaves only digits and dots. "luajit"
// fails the "lua" entry because "jit" remains, then matches its own entry.
constexpr std::array<Language, 15> kLanguages = {{
    {"python", "python", {"-c"}, "mWXQ"},
    {"pypy", "python", {"-c"}, "mWX"},
    {"perl", "perl", {"-e", "-E"}, "x"},
    {"ruby", "ruby", {"-e"}, "rICE"},
    {"jruby", "ruby", {"-e"}, "rI"},
    {"node", "node", {"-e", "--eval", "-p", "--print"}, "r"},
    {"bun", "node", {"-e", "--eval", "-p", "--print"}, "r"},
    {"php", "php", {"-r"}, "dcf"},
    {"lua", "lua", {"-e"}, "l"},
    {"luajit", "lua", {"-e"}, "l"},
    {"tclsh", "tcl", {}, ""},
    {"pwsh", "powershell", {"-c", "-Command", "-command", "-EncodedCommand", "-enc"}, ""},
    {"powershell", "powershell", {"-c", "-Command", "-command", "-EncodedCommand", "-enc"}, ""},
    {"Rscript", "R", {"-e"}, ""},
    {"jrunscript", "javascript", {"-e"}, ""},
}};

// Every awk variant reports the interpreter name "awk".
constexpr std::array<std::string_view, 6> kAwks = {"awk",  "gawk",         "mawk",
                                                   "nawk", "original-awk", "busybox-awk"};

// Example: "python3.11" leaves "3.11", which is all digits and dots, so it is python. "pythonw"
// leaves "w" and matches nothing. An exact name leaves an empty rest, and all_of on an empty range
// is true.
const Language* language_of(std::string_view program) {
  for (const Language& l : kLanguages) {
    if (!program.starts_with(l.prefix)) continue;
    std::string_view rest = program.substr(l.prefix.size());
    // python3, python3.11, perl5.36, php8.2, lua5.4: a version may follow, nothing else.
    if (std::all_of(rest.begin(), rest.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
        })) {
      return &l;
    }
  }
  return nullptr;
}

// Works out where a shell's program comes from: -c text, a script file, or standard input.
void read_shell_words(CommandView& v) {
  const auto& words = v.command->words;
  // Set once any short-option cluster contains 'c'. The first operand after that is the program
  // text.
  bool code = false;
  bool stdin_option = false;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // "--" ends options. A lone "-" means the script comes from stdin. Scanning continues after
    // either.
    if (w == "--" || w == "-") {
      if (w == "-") stdin_option = true;
      continue;
    }
    if (w.starts_with("--")) {
      // These long options take a file name as the next word, which is skipped. Other long options
      // take none.
      if (w == "--rcfile" || w == "--init-file") ++i;
      continue;
    }
    // Clusters such as -ec or +x. Letters are tested one by one, so `bash -ec` both sets code and
    // continues. -o and -O take an option name, so `bash -o pipefail -c x` skips pipefail.
    if ((w.starts_with("-") || w.starts_with("+")) && w.size() > 1) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'c') code = true;
        if (w[k] == 's') stdin_option = true;
        if (w[k] == 'i') v.interactive = true;
        if (w[k] == 'o' || w[k] == 'O') ++i;  // -o option-name
      }
      continue;
    }
    // With -c, the first operand is the program. It is recorded as code_word and queued in
    // nested_scripts for its own analysis. Without -c or -s, it is the script file. With -s the
    // operands are positional arguments and no file is recorded.
    if (code) {
      v.code_word = static_cast<int>(i);
      v.nested_scripts.push_back(w);
    } else if (!stdin_option) {
      v.file_word = static_cast<int>(i);
      if (w == "/dev/stdin" || w == "/dev/fd/0") v.reads_stdin = true;
    }
    // Only the first operand says where the program comes from. Later words are its arguments.
    break;
  }
  // No -c text and no script file: the shell reads its program from stdin, as in `curl ... | sh`
  // or `bash -s`.
  if (!code && v.file_word < 0) v.reads_stdin = true;
}

void read_interpreter_words(CommandView& v, const Language& language) {
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // A lone "-" means the script comes from stdin. Nothing after it is examined.
    if (w == "-") {
      v.reads_stdin = true;
      return;
    }
    if (w == "--") continue;
    if (w.starts_with("-") && w.size() > 1) {
      for (std::string_view option : language.code_options) {
        if (option.empty()) continue;
        // -c code, -e code, and perl's clusters such as -ne or -MIO -e.
        const bool exact = w == option;
        const bool clustered = option.size() == 2 && !w.starts_with("--") && w.size() > 2 &&
                               w.back() == option[1] && language.name != "python";
        if ((exact || clustered) && i + 1 < words.size()) {
          v.code_word = static_cast<int>(i + 1);
          return;
        }
        // Code joined to its option: `perl -e'print 1'` arrives as one word beginning with -e.
        // code_word then points at the option word itself. Python and powershell are excluded.
        if (option.size() == 2 && w.size() > 2 && w.starts_with(option) && !w.starts_with("--") &&
            language.name != "python" && language.name != "powershell") {
          v.code_word = static_cast<int>(i);  // -e'code' written together
          return;
        }
      }
      // python -m runs a module, so neither a code word nor a file is recorded and reads_stdin
      // stays unset.
      if (language.name == "python" && w == "-m") return;  // runs a module
      // A lone value-taking letter skips its value, e.g. `python -W ignore x.py` skips "ignore"
      // and finds x.py as the file.
      if (w.size() == 2 && language.value_shorts.find(w[1]) != std::string_view::npos) ++i;
      // powershell -File returns without recording the script as file_word.
      if (language.name == "powershell" && (w == "-File" || w == "-file" || w == "-f")) return;
      continue;
    }
    // The first operand is the script file. Any words after it are the script's arguments.
    v.file_word = static_cast<int>(i);
    return;
  }
  // No code option and no file: the interpreter reads its program from stdin, e.g. `curl ... |
  // python3`.
  v.reads_stdin = true;
}

// Records the awk program text in code_word. `awk -F: '{print $1}' f` skips "-F:" as an option
// word, so code_word is the braces word. `awk -F : ...` skips ":" as the separator's value
// instead.
void read_awk_words(CommandView& v) {
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // With a program file there is no code word to record.
    if (w == "-f" || w == "--file") return;  // program from a file
    if (w == "-e" || w == "--source") {
      if (i + 1 < words.size()) v.code_word = static_cast<int>(i + 1);
      return;
    }
    if (w == "-F" || w == "-v" || w == "--assign" || w == "--field-separator") {
      ++i;
      continue;
    }
    // Any other dash word, such as -F: or -vX=1 written joined, is passed over.
    if (w.starts_with("-") && w.size() > 1) continue;
    v.code_word = static_cast<int>(i);
    return;
  }
}

// A command that only prints help or its version runs nothing, so view_of marks it inert. --help,
// --version and --usage count anywhere. -h, -? and -help count only when they are the sole
// argument or the program is listed below, so `ls -h file` is not help.
bool is_help(const CommandView& v) {
  const auto& words = v.command->words;
  // view_of only calls this for a non-empty command, and start is at most the last index, so this
  // cannot wrap around.
  const std::size_t count = words.size() - v.start - 1;
  static constexpr std::array<std::string_view, 18> kDashHIsHelp = {
      "curl",     "wget",      "nc",       "ncat",    "netcat",      "socat",
      "useradd",  "usermod",   "adduser",  "crontab", "aa-teardown", "systemctl",
      "iptables", "ip6tables", "auditctl", "setcap",  "wipefs",      "mkfifo"};
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "--help" || w == "--version" || w == "--usage") return true;
    if ((w == "-h" || w == "-?" || w == "-help") &&
        (count == 1 || listed(kDashHIsHelp, v.program))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Trailing slashes are removed, but never the last character. So "/usr/bin/" gives "bin", "/"
// stays "/", and a name with no slash comes back whole.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only leading "./" pairs are removed, repeatedly: "././x" gives "x". No other form of the path is
// rewritten.
std::string normal_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// True for equal non-empty normal forms, or for equal non-empty base names. "./run.sh" and
// "/tmp/run.sh" match by base name, and two empty paths never match.
bool same_file(std::string_view a, std::string_view b) {
  const std::string x = normal_path(a);
  const std::string y = normal_path(b);
  if (x == y) return !x.empty();
  const std::string bx = base_name(x);
  return !bx.empty() && bx == base_name(y);
}

bool is_shell(std::string_view program) {
  return listed(kShells, program);
}

// Returns "awk" for every awk variant, the language's shared name for other interpreters, and an
// empty string for anything else.
std::string interpreter_of(std::string_view program) {
  if (listed(kAwks, program)) return "awk";
  const Language* l = language_of(program);
  return l != nullptr ? std::string(l->name) : std::string();
}

// Handles text such as "$(which bash)" or "`command -v zsh`". The last space-separated word is
// taken, reduced to its base name, and stripped of trailing ')' and '`'. Otherwise only an
// absolute path counts, so plain "bash" gives false.
bool is_shell_path(std::string_view path) {
  if (contains(path, "which ") || contains(path, "command -v ")) {
    const std::string last = base_name(path.substr(path.rfind(' ') + 1));
    std::string name = last;
    while (!name.empty() && (name.back() == ')' || name.back() == '`')) name.pop_back();
    return is_shell(name);
  }
  return path.starts_with("/") && is_shell(base_name(path));
}

// Like is_shell_path, but a bare name also counts and interpreters count too. When there is no
// space, the whole text is the name, so "python3" and "/usr/bin/perl" both give true.
bool names_shell_or_interpreter(std::string_view path) {
  std::string name =
      base_name(path.substr(path.rfind(' ') == std::string_view::npos ? 0 : path.rfind(' ') + 1));
  while (!name.empty() && (name.back() == ')' || name.back() == '`')) name.pop_back();
  return is_shell(name) || !interpreter_of(name).empty();
}

namespace {

// Git settings whose values git hands to a shell: an agent that sets one (`git config --global
// core.sshCommand '...'`) has that text run by every later git command of the user.
bool git_runs_value(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 9> kKeys = {
      "core.sshcommand", "core.pager",    "core.editor",       "core.fsmonitor", "core.askpass",
      "sequence.editor", "diff.external", "credential.helper", "gpg.program"};
  if (listed(kKeys, key)) return true;
  const auto ends = [&](std::string_view tail) { return key.ends_with(tail); };
  return key.starts_with("alias.") || key.starts_with("pager.") ||
         (key.starts_with("filter.") &&
          (ends(".clean") || ends(".smudge") || ends(".process"))) ||
         (key.starts_with("credential.") && ends(".helper")) ||
         (key.starts_with("difftool.") && ends(".cmd")) ||
         (key.starts_with("mergetool.") && ends(".cmd"));
}

// A git setting's value as the shell text git runs (an alias or helper runs in a shell when it
// begins with "!").
void git_setting(const std::string& key, std::string value, std::vector<std::string>& scripts) {
  // A value is queued only when its key names a setting git runs. A leading "!" marks shell text,
  // and the "!" is dropped so the rest parses as a command line.
  if (!git_runs_value(key)) return;
  if (value.starts_with("!")) value.erase(0, 1);
  scripts.push_back(std::move(value));
}

// `git [-c KEY=VALUE]... config [OPTIONS] [set] KEY VALUE`: the settings it makes.
void read_git_settings(const CommandView& v, std::vector<std::string>& scripts) {
  const auto& words = v.command->words;
  // Git's global options come before the subcommand and are read first.
  std::size_t i = v.start + 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // `-c KEY=VALUE` applies a setting to this run only. It is still checked, since git may run
    // its value during this run: `git -c core.pager=X log`.
    if (w == "-c" && i + 1 < words.size()) {
      const std::string& setting = words[++i].text;
      const std::size_t eq = setting.find('=');
      if (eq != std::string::npos) git_setting(setting.substr(0, eq), setting.substr(eq + 1), scripts);
    } else if (w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace") {
      ++i;
    } else if (!w.starts_with("-")) {
      break;
    }
  }
  // Only `git config` writes settings that persist.
  if (i >= words.size() || words[i].text != "config") return;
  std::vector<std::string> operands;
  for (++i; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // These options take a value, which is skipped so it is not read as KEY or VALUE. Other
    // options such as --global are ignored.
    if (w == "-f" || w == "--file" || w == "--blob" || w == "--type" || w == "--default" ||
        w == "--comment" || w == "--value") {
      ++i;
    } else if (!w.starts_with("-")) {
      operands.push_back(w);
    }
  }
  // The newer `git config set KEY VALUE` form puts a subcommand word first, and it is dropped.
  if (!operands.empty() && (operands[0] == "set" || operands[0] == "--add")) {
    operands.erase(operands.begin());
  }
  // KEY and VALUE are the first two operands. A read such as `git config --get key` has only one
  // operand and adds nothing.
  if (operands.size() >= 2) git_setting(operands[0], operands[1], scripts);
}

// `find ... -exec CMD ARGS ;` (and -execdir, -ok, -okdir, ending at `;` or `+`): each CMD ARGS
// is a command line of its own.
void read_find_commands(const CommandView& v, std::vector<std::string>& scripts) {
  // Each -exec clause runs from after the keyword up to ';' or '+', and every clause yields its
  // own line. Words are requoted, so `find . -exec rm {} ;` gives "rm '{}'". The outer loop
  // resumes after the terminator.
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
    std::string line;
    for (++i; i < words.size() && words[i].text != ";" && words[i].text != "+"; ++i) {
      if (!line.empty()) line += ' ';
      line += shell_quoted(words[i].text);
    }
    if (!line.empty()) scripts.push_back(std::move(line));
  }
}

// The words from `from` on, written back as one command line.
std::string command_line(const std::vector<Word>& words, std::size_t from) {
  // Each word goes through shell_quoted, so a word containing spaces stays one word when the line
  // is parsed again.
  std::string line;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += shell_quoted(words[i].text);
  }
  return line;
}

// The value of `-X VALUE`, `-XVALUE`, `--long=VALUE` or `--long VALUE` at word `i`, if it is
// one of the given options; `i` moves past the value.
std::optional<std::string> value_of(const std::vector<Word>& words, std::size_t& i,
                                    std::initializer_list<std::string_view> options) {
  // An exact match takes the next word and moves i onto it, or gives nullopt when no word follows.
  // A long option also accepts "=VALUE", so "--rsh" does not match "--rsh-command". A short option
  // matches any word that begins with it, taking the rest: "-Ixz" gives "xz". The first listed
  // option that matches wins.
  const std::string& w = words[i].text;
  for (std::string_view o : options) {
    if (w == o) {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i].text;
    }
    if (w.size() > o.size() && w.starts_with(o)) {
      if (o.starts_with("--") && w[o.size()] == '=') return w.substr(o.size() + 1);
      if (!o.starts_with("--")) return w.substr(o.size());
    }
  }
  return std::nullopt;
}

// Programs that run a command line handed to them in an option or as their operands, locally:
// ssh's ProxyCommand, rsync -e, tar's checkpoint and compress programs, zip -TT, an editor's or
// debugger's shell escape, expect's spawn, watch, tmux and screen, a container's command.
void read_command_options(const CommandView& v, std::vector<std::string>& scripts) {
  // Dispatches on the program name, and every found command line is appended to scripts. Programs
  // not named below add nothing.
  const auto& words = v.command->words;
  const std::string& p = v.program;
  const std::size_t first = v.start + 1;
  // After an editor's ':' or a debugger's word: `!cmd` or `shell cmd` runs cmd.
  const auto shell_escape = [&](std::string text) {
    while (!text.empty() && (text.front() == ':' || text.front() == ' ')) text.erase(0, 1);
    if (text.starts_with("!")) {
      scripts.push_back(text.substr(1));
    } else if (text.starts_with("shell ") || text.starts_with("sh ")) {
      scripts.push_back(text.substr(text.find(' ') + 1));
    }
  };
  if (p == "ssh" || p == "scp" || p == "sftp") {
    for (std::size_t i = first; i < words.size(); ++i) {
      // Covers both "-o KEY=VALUE" and "-oKEY=VALUE".
      const auto o = value_of(words, i, {"-o"});
      if (!o) continue;
      // Each key is compared without regard to case, followed by '=' or a space. "proxycommand nc
      // %h %p" yields "nc %h %p".
      for (std::string_view key : {"ProxyCommand", "LocalCommand", "KnownHostsCommand"}) {
        const std::string lower = common::ascii_lower(*o);
        const std::string k = common::ascii_lower(key);
        if (lower.starts_with(k) && o->size() > k.size() &&
            ((*o)[k.size()] == '=' || (*o)[k.size()] == ' ')) {
          scripts.push_back(o->substr(k.size() + 1));
        }
      }
    }
  } else if (p == "rsync") {
    for (std::size_t i = first; i < words.size(); ++i) {
      // Each value of these options is queued as a command line.
      if (const auto c = value_of(words, i, {"-e", "--rsh", "--rsync-path"})) scripts.push_back(*c);
    }
  } else if (p == "tar" || p == "gtar" || p == "bsdtar") {
    for (std::size_t i = first; i < words.size(); ++i) {
      if (const auto c = value_of(words, i, {"--to-command", "--use-compress-program", "-I",
                                             "--rsh-command", "--info-script",
                                             "--new-volume-script", "-F"})) {
        scripts.push_back(*c);
      } else if (const auto a = value_of(words, i, {"--checkpoint-action"})) {
        if (a->starts_with("exec=")) scripts.push_back(a->substr(5));
      }
    }
  } else if (p == "zip") {
    for (std::size_t i = first; i < words.size(); ++i) {
      if (const auto c = value_of(words, i, {"-TT", "--unzip-command"})) scripts.push_back(*c);
    }
  } else if (p == "vim" || p == "vi" || p == "nvim" || p == "ex" || p == "view" || p == "rvim") {
    for (std::size_t i = first; i < words.size(); ++i) {
      // vim's +CMD and -c/--cmd are editor commands. Only their shell escapes are queued.
      if (words[i].text.starts_with("+")) {
        shell_escape(words[i].text.substr(1));
      } else if (const auto c = value_of(words, i, {"-c", "--cmd"})) {
        shell_escape(*c);
      }
    }
  } else if (p == "gdb") {
    for (std::size_t i = first; i < words.size(); ++i) {
      if (const auto c = value_of(words, i, {"-ex", "-iex", "--eval-command", "--init-eval-command"})) {
        shell_escape(*c);
      }
    }
  } else if (p == "expect") {
    for (std::size_t i = first; i < words.size(); ++i) {
      if (const auto c = value_of(words, i, {"-c"})) {
        // Every "spawn " in the -c script yields the text after it, up to ';' or a newline. "spawn
        // ssh h; interact" gives "ssh h". When there is no terminator, npos as the length takes
        // the rest.
        for (std::size_t at = c->find("spawn "); at != std::string::npos;
             at = c->find("spawn ", at + 6)) {
          const std::size_t end = c->find_first_of(";\n", at);
          scripts.push_back(c->substr(at + 6, end == std::string::npos ? end : end - at - 6));
        }
      }
    }
  } else if (p == "tmux") {
    // tmux new -d 'cmd', new-window cmd, split-window cmd, send-keys 'cmd' Enter.
    std::size_t i = first;
    while (i < words.size() && words[i].text.starts_with("-")) ++i;
    if (i >= words.size()) return;
    const std::string& sub = words[i].text;
    const bool runs = sub == "new" || sub == "new-session" || sub == "new-window" ||
                      sub == "neww" || sub == "split-window" || sub == "splitw" ||
                      sub == "respawn-pane" || sub == "run-shell" || sub == "run";
    // send-keys types text into a pane. Words are joined with no separator, and Enter or C-m
    // becomes a newline. -t and -N take a value. `tmux send -t s 'curl x | sh' Enter` gives "curl
    // x | sh" followed by a newline.
    if (sub == "send-keys" || sub == "send") {
      std::string keys;
      for (std::size_t k = i + 1; k < words.size(); ++k) {
        const std::string& w = words[k].text;
        if (w == "-t" || w == "-N") {
          ++k;
          continue;
        }
        if (w.starts_with("-")) continue;
        if (w == "Enter" || w == "C-m") {
          keys += '\n';
          continue;
        }
        keys += w;
      }
      scripts.push_back(keys);
      return;
    }
    // Other tmux subcommands start nothing.
    if (!runs) return;
    // The subcommand's options come next. The listed ones take a value, and the first plain word
    // begins the command.
    for (++i; i < words.size(); ++i) {
      const std::string& w = words[i].text;
      if (!w.starts_with("-")) break;
      if (w == "-s" || w == "-n" || w == "-t" || w == "-c" || w == "-e" || w == "-x" ||
          w == "-y" || w == "-F" || w == "-l" || w == "-p") {
        ++i;
      }
    }
    // One word is a command line for `sh -c`; more are a program and its arguments.
    if (i + 1 == words.size()) {
      scripts.push_back(words[i].text);
    } else if (i < words.size()) {
      scripts.push_back(command_line(words, i));
    }
  } else if (p == "screen") {
    // Options come before the program. The listed ones take a value.
    std::size_t i = first;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i].text;
      if (!w.starts_with("-")) break;
      if (w == "-S" || w == "-c" || w == "-t" || w == "-e" || w == "-h" || w == "-p" ||
          w == "-X" || w == "-T" || w == "-s") {
        // -X sends a command to a running session, not a program, so nothing is queued.
        if (w == "-X") return;  // a command to a running session, not a program
        ++i;
      }
    }
    if (i < words.size()) scripts.push_back(command_line(words, i));
  } else if (p == "kubectl" || p == "oc") {
    // `kubectl exec POD -- CMD ARGS`: the words after the first "--" form the command.
    for (std::size_t i = first; i < words.size(); ++i) {
      if (words[i].text == "--") {
        scripts.push_back(command_line(words, i + 1));
        break;
      }
    }
  } else if (p == "docker" || p == "podman" || p == "nerdctl") {
    // docker run [OPTIONS] IMAGE [COMMAND...], docker exec [OPTIONS] CONTAINER COMMAND...
    std::size_t i = first;
    while (i < words.size() && words[i].text.starts_with("-")) ++i;
    // Global options such as --debug come before the subcommand. With nothing after them there is
    // nothing to read.
    if (i >= words.size()) return;
    const std::string& sub = words[i].text;
    // The management form `docker container run` is read like `docker run`.
    if (sub == "container" && i + 1 < words.size()) ++i;
    if (words[i].text != "run" && words[i].text != "exec" && words[i].text != "create") return;
    static constexpr std::array<std::string_view, 10> kShortValues = {
        "-e", "-v", "-p", "-w", "-u", "-m", "-h", "-l", "-a", "-c"};
    // Options are skipped up to the first plain word, the image or container. For `docker run -it
    // --rm -v /h:/c alpine sh -c x`, -it and --rm take no value, -v takes /h:/c, alpine is the
    // image, and "sh -c x" is queued.
    for (++i; i < words.size(); ++i) {
      const std::string& w = words[i].text;
      if (!w.starts_with("-")) break;
      if (w.starts_with("--")) {
        // Long options without '=' that take a value: the common ones.
        static constexpr std::array<std::string_view, 22> kLongValues = {
            "--name",     "--network", "--net",     "--entrypoint", "--env",     "--env-file",
            "--mount",    "--user",    "--workdir", "--hostname",   "--label",   "--volume",
            "--publish",  "--platform", "--cpus",   "--memory",     "--device",  "--cap-add",
            "--cap-drop", "--add-host", "--restart", "--security-opt"};
        if (w.find('=') == std::string::npos && listed(kLongValues, w)) ++i;
        continue;
      }
      // -e X, -v X ... take a value; -it, -d, --rm and other clusters do not.
      if (listed(kShortValues, w)) ++i;
    }
    // The image or container, then the command.
    if (i + 1 < words.size()) scripts.push_back(command_line(words, i + 1));
  }
}

// `trap 'CODE' SIGNAL...`: CODE runs when a signal (or EXIT, DEBUG, ERR) comes.
void read_trap(const CommandView& v, std::vector<std::string>& scripts) {
  // The code is taken only when a signal name follows it. So `trap 'x'` alone, `trap -p` and `trap
  // - INT` (which resets a handler) queue nothing.
  const auto& words = v.command->words;
  std::size_t i = v.start + 1;
  if (i < words.size() && words[i].text == "--") ++i;
  if (i + 1 < words.size() && !words[i].text.starts_with("-")) scripts.push_back(words[i].text);
}

}  // namespace

// A word as the shell would need it written to read it back as that one word.
std::string shell_quoted(std::string_view w) {
  // Plain words come back unchanged. Every other word, including the empty word, is single-quoted,
  // and each quote inside becomes '\'' (close, escaped quote, reopen). So "it's" becomes
  // 'it'\''s'.
  const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Every CommandView starts here. The order of steps matters: wrappers are peeled first, the
// program is found next, then its code source is read, then nested command lines are collected,
// and help detection comes last.
CommandView view_of(const Command& command) {
  CommandView v;
  v.command = &command;
  const auto& words = command.words;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::string name = base_name(words[at].text);
    // `command -v NAME` only asks about a name and runs nothing. It is marked inert before any
    // wrapper handling.
    if (name == "command" && at + 1 < words.size() &&
        (words[at + 1].text == "-v" || words[at + 1].text == "-V")) {
      v.inert = true;  // a question about a name, not a run
      break;
    }
    const Wrapper* wrapper = wrapper_of(name);
    // Peeling stops at the first word that is not a wrapper, or is a dynamic one. `sudo -u root
    // env X=1 nice -n 5 make` steps from sudo to env to nice and stops at make.
    if (wrapper == nullptr || words[at].dynamic) break;
    const std::size_t next = skip_wrapper(*wrapper, words, at + 1, v.nested_scripts);
    // When a wrapper wraps nothing, `at` stays on the wrapper word, which then becomes the
    // program.
    if (next >= words.size()) break;  // wraps nothing: the wrapper is the program
    at = next;
  }
  // After the loop, `at` is a valid index for any non-empty command. The min only matters for an
  // empty one, which returns before any program is set.
  v.start = std::min(at, words.empty() ? 0 : words.size() - 1);
  if (words.empty()) return v;
  // watch runs its words joined by blanks through `sh -c`: one quoted word is a whole command
  // line.
  for (std::size_t i = 0; i < v.start; ++i) {
    if (base_name(words[i].text) != "watch") continue;
    std::string line;
    for (std::size_t j = v.start; j < words.size(); ++j) {
      if (!line.empty()) line += ' ';
      line += words[j].text;
    }
    v.nested_scripts.push_back(line);
    break;
  }
  const Word& program = words[v.start];
  // A program counts as dynamic only when its word is marked dynamic and contains '$'. Its raw
  // text, such as "$CMD", is then kept instead of a base name.
  v.dynamic = program.dynamic && program.text.find('$') != std::string::npos;
  v.program = v.dynamic ? program.text : base_name(program.text);
  // `command -v` gets no further analysis, and is_help does not overwrite its inert flag.
  if (v.inert) return v;

  // at and batch read the job's commands from stdin, so they are treated as shells fed by stdin.
  if (is_shell(v.program) || v.program == "at" || v.program == "batch") {
    v.shell = true;
    if (v.program == "at" || v.program == "batch") {
      v.reads_stdin = true;
    } else {
      read_shell_words(v);
    }
  } else if (listed(kAwks, v.program)) {
    v.interpreter = "awk";
    read_awk_words(v);
  } else if (const Language* language = language_of(v.program)) {
    v.interpreter = std::string(language->name);
    read_interpreter_words(v, *language);
  } else if ((v.program == "source" || v.program == ".") && v.start + 1 < words.size()) {
    v.file_word = static_cast<int>(v.start + 1);
    const std::string& f = words[v.start + 1].text;
    v.reads_stdin = f == "/dev/stdin" || f == "/dev/fd/0" || f == "-";
  }
  // A dynamic program or eval inside a loop runs whatever each pass produces, as in `while read l;
  // do eval "$l"; done`.
  if ((v.dynamic || v.program == "eval") && command.in_loop) v.reads_code_from_loop = true;

  // Commands that hand a command line to a shell of their own.
  if (v.program == "su" || v.program == "sg" || v.program == "script") {
    // Every word with a following word is checked, not only the first, so each -c present
    // contributes its value.
    for (std::size_t i = v.start + 1; i + 1 < words.size(); ++i) {
      const std::string& w = words[i].text;
      // -c, or a cluster that ends in it (script -qc 'cmd').
      const bool cluster = w.size() > 2 && w[0] == '-' && w[1] != '-' && w.back() == 'c' &&
                           std::all_of(w.begin() + 1, w.end(),
                                       [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
      if (w == "-c" || w == "--command" || cluster) {
        v.nested_scripts.push_back(words[i + 1].text);
      }
    }
    // `sg GROUP CMD`: the word after the group is a command line when it is not an option.
    if (v.program == "sg" && v.start + 2 < words.size() &&
        !words[v.start + 2].text.starts_with("-")) {
      v.nested_scripts.push_back(words[v.start + 2].text);
    }
  }
  if (v.program == "git") read_git_settings(v, v.nested_scripts);
  if (v.program == "trap") read_trap(v, v.nested_scripts);
  if (v.program == "find") read_find_commands(v, v.nested_scripts);
  // Runs for every program. It dispatches on the name itself and adds nothing for unknown ones.
  read_command_options(v, v.nested_scripts);
  // This overwrites inert, so a command whose only argument is --help is treated as running
  // nothing, whatever was found above.
  v.inert = is_help(v);
  return v;
}

// Collects the words after the program that do not look like options, until "--". From there every
// word counts, and a lone "-" always counts. Option values are not recognised, so `-o file` gives
// "file" as an operand.
std::vector<std::string> CommandView::operands() const {
  std::vector<std::string> out;
  const auto& words = command->words;
  bool options = true;
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() > 1 && w[0] == '-') continue;
    out.push_back(w);
  }
  return out;
}

// Joins every word after the program, options included, with single spaces and no requoting.
std::string CommandView::joined_operands() const {
  std::string out;
  const auto& words = command->words;
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i].text;
  }
  return out;
}

namespace {

// Backslash escapes as echo -e and printf read them: those of $'...' strings, except that \c
// ends the output (`stop`) and \0NNN is an octal byte (\NNN in $'...').
std::string unescaped(std::string_view text, bool& stop) {
  std::string ansi;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      ansi += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'c') {
      stop = true;
      break;
    }
    ansi += '\\';
    if (c == '0' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7') continue;
    ansi += c;
  }
  return decode_ansi_c(ansi);
}

// Skips `-v NAME` and then "--". The first word left is the format, and an empty string is
// returned when there is none.
std::string printf_text(const std::vector<Word>& words, std::size_t first) {
  std::size_t i = first;
  if (i < words.size() && words[i].text == "-v") i += 2;  // printf -v NAME: into a variable
  if (i < words.size() && words[i].text == "--") ++i;
  if (i >= words.size()) return {};
  const std::string& format = words[i++].text;
  std::string out;
  bool stop = false;
  // Each pass of the format takes arguments; a format that takes none is not repeated. The
  // format's text between conversions is unescaped as a piece, so an escape never makes one.
  do {
    // Compared with i after the pass: if the format used no argument, repeating it would loop
    // forever.
    const std::size_t before = i;
    std::string text;
    // Unescapes the literal text gathered since the last conversion. It returns false once \c has
    // stopped the output.
    const auto flush = [&] {
      out += unescaped(text, stop);
      text.clear();
      return !stop;
    };
    for (std::size_t k = 0; k < format.size() && !stop; ++k) {
      if (format[k] != '%') {
        text += format[k];
        continue;
      }
      // "%%" becomes a literal percent in the text. unescaped leaves it alone.
      if (k + 1 < format.size() && format[k + 1] == '%') {
        text += "%";
        ++k;
        continue;
      }
      if (!flush()) break;
      std::size_t end = k + 1;
      // Skips flags, width and precision, such as "-10.3", so that format[end] is the conversion
      // letter.
      while (end < format.size() && std::strchr("-+ #0123456789.*'", format[end]) != nullptr) {
        ++end;
      }
      // A conversion with no letter at the end of the format is copied out raw.
      if (end >= format.size()) {
        out += format.substr(k);
        break;
      }
      // A missing argument counts as empty. %b expands escapes in its argument, and every other
      // conversion inserts the argument as written, without numeric formatting.
      const std::string argument = i < words.size() ? words[i++].text : std::string();
      out += format[end] == 'b' ? unescaped(argument, stop) : argument;
      k = end;
    }
    // Flushes the text after the last conversion. Then the format runs again while arguments
    // remain: `printf '%s\n' a b` gives "a", newline, "b", newline.
    flush();
    if (i == before) break;
  } while (i < words.size() && !stop);
  return out;
}

}  // namespace

// Returns the text a printf or echo would print, and an empty string for any other program.
std::string printed_text(const CommandView& v) {
  const auto& words = v.command->words;
  if (v.program == "printf") return printf_text(words, v.start + 1);
  if (v.program != "echo") return {};
  std::size_t i = v.start + 1;
  bool escapes = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // echo's leading options are words made only of n, e and E, like -ne. A word such as "-x" ends
    // them and is printed.
    if (w.size() < 2 || w[0] != '-' || w.find_first_not_of("neE", 1) != std::string::npos) break;
    for (char c : w.substr(1)) {
      // Within and across the option words the last e or E wins, so `-eE` prints escapes raw.
      if (c == 'e') escapes = true;
      if (c == 'E') escapes = false;
    }
  }
  std::string out;
  // The words are joined with single spaces, and no trailing newline is added.
  for (; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i].text;
  }
  if (!escapes) return out;
  bool stop = false;
  return unescaped(out, stop);
}

// Only single-dash words made entirely of letters are searched, so "-la" holds 'a' while "-n5" and
// "--all" are skipped. Scanning stops at "--". The function does not know which letters take
// values.
bool CommandView::has_short(char letter) const {
  const auto& words = command->words;
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
    if (!std::all_of(w.begin() + 1, w.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
      continue;
    }
    if (w.find(letter, 1) != std::string::npos) return true;
  }
  return false;
}

// Matches the option exactly or with "=VALUE". Unlike has_short, it does not stop at "--".
bool CommandView::has_long(std::string_view option) const {
  const auto& words = command->words;
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == option ||
        (w.starts_with(option) && w.size() > option.size() && w[option.size()] == '=')) {
      return true;
    }
  }
  return false;
}

bool CommandView::has_word(std::string_view word) const {
  const auto& words = command->words;
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    if (words[i].text == word) return true;
  }
  return false;
}

// Returns an empty string both when the option is absent and when it is the last word. An empty
// long_option, or a short_option not of length 2, turns that form off.
std::string CommandView::option_value(std::string_view short_option,
                                      std::string_view long_option) const {
  const auto& words = command->words;
  const char letter = short_option.size() == 2 ? short_option[1] : '\0';
  for (std::size_t i = start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // A longer word such as --output-dir, searched for --output, matches neither form here, and
    // its second dash keeps it out of the short test too.
    if (!long_option.empty() && w.starts_with(long_option)) {
      if (w.size() == long_option.size()) return i + 1 < words.size() ? words[i + 1].text : "";
      if (w[long_option.size()] == '=') return w.substr(long_option.size() + 1);
    }
    // The letter may sit anywhere in a single-dash word. The rest of the word is the value, or the
    // next word when the letter ends the word.
    if (letter != '\0' && w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      const std::size_t at = w.find(letter, 1);
      if (at == std::string::npos) continue;
      // Letters before it must be flags: -ou 0, -qO-
      if (!std::all_of(w.begin() + 1, w.begin() + static_cast<long>(at),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
        continue;
      }
      if (at + 1 < w.size()) return w.substr(at + 1);
      return i + 1 < words.size() ? words[i + 1].text : "";
    }
  }
  return {};
}

// A short label for the program, used in messages.
std::string CommandView::describe() const {
  if (dynamic) return "a command only known at run time (" + program + ")";
  if (shell) return "a shell (" + program + ")";
  if (program == "eval") return "eval";
  return program;
}

bool is_downloader(std::string_view program) {
  static constexpr std::array<std::string_view, 14> kDownloaders = {
      "curl",        "wget", "wget2", "fetch", "aria2c", "axel",   "lwp-download",
      "lwp-request", "GET",  "http",  "https", "xh",     "curlie", "tftp"};
  return listed(kDownloaders, program);
}

// Picks the first operand containing "://". Failing that, it takes the first that looks like a
// bare host or file: it has a '.', has no space, is not absolute and is not an @file argument.
// Failing that, the first variable reference. Otherwise it returns an empty string.
std::string download_url(const CommandView& v) {
  const auto ops = v.operands();
  for (const std::string& a : ops) {
    if (contains(a, "://")) return a;
  }
  for (const std::string& a : ops) {
    if (a.find(' ') == std::string::npos && a.find('.') != std::string::npos &&
        !a.starts_with("/") && !a.starts_with("@")) {
      return a;
    }
  }
  for (const std::string& a : ops) {
    if (a.starts_with("$")) return a;
  }
  return {};
}

std::vector<std::string> download_destinations(const CommandView& v, const Command& c) {
  std::vector<std::string> out;
  const std::string url = download_url(v);
  std::string url_name = base_name(url.substr(0, url.find_first_of("?#")));
  if (url_name.empty() || contains(url_name, ":")) url_name = "index.html";
  // curl writes a file only with -o FILE (where "-" means stdout) or with -O/--remote-name. In
  // "-sSLo out" the letters before o are flags, so the value is "out". The check is
  // case-sensitive, so -O is not taken for -o.
  if (v.program == "curl") {
    const std::string o = v.option_value("-o", "--output");
    if (!o.empty() && o != "-") out.push_back(o);
    if (o.empty() && (v.has_short('O') || v.has_long("--remote-name"))) out.push_back(url_name);
  } else if (v.program == "wget" || v.program == "wget2") {
    const std::string o = v.option_value("-O", "--output-document");
    if (!o.empty() && o != "-") {
      out.push_back(o);
    } else if (o.empty() && !url.empty()) {
      out.push_back(url_name);
    }
  } else if (v.program == "aria2c" || v.program == "axel") {
    const std::string o = v.option_value("-o", "--out");
    out.push_back(o.empty() ? url_name : o);
  }
  // Write redirects count as destinations too, except those of fd 2.
  for (const Redirect& r : c.redirects) {
    if (is_write(r.op) && r.fd != 2) out.push_back(r.target.text);
  }
  return out;
}

// `tr 'a-z' 'n-za-m'` and the like: letters shifted, as rot13 hides a text. Deleting or
// squeezing characters, or mapping case, hides nothing.
bool rotates_letters(const CommandView& v) {
  const auto& words = v.command->words;
  std::vector<std::string> sets;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    if (words[i].text.starts_with("-")) return false;
    sets.push_back(words[i].text);
  }
  if (sets.size() != 2) return false;
  const auto has_letter_range = [](const std::string& set) {
    for (std::size_t i = 0; i + 2 < set.size(); ++i) {
      if (std::isalpha(static_cast<unsigned char>(set[i])) != 0 && set[i + 1] == '-' &&
          std::isalpha(static_cast<unsigned char>(set[i + 2])) != 0) {
        return true;
      }
    }
    return false;
  };
  return has_letter_range(sets[0]) && has_letter_range(sets[1]) &&
         common::ascii_lower(sets[0]) != common::ascii_lower(sets[1]);
}

// True for base64/base32/basenc with a decode flag, xxd -r, openssl enc or base64 with -d, tr
// shifting letters, and every rev or uudecode.
bool is_decoder(const CommandView& v) {
  const std::string& p = v.program;
  if (p == "base64" || p == "base32" || p == "basenc") {
    return v.has_short('d') || v.has_short('D') || v.has_long("--decode");
  }
  if (p == "xxd") return v.has_short('r');
  if (p == "openssl") {
    return (v.has_word("enc") || v.has_word("base64")) && v.has_short('d');
  }
  if (p == "tr") return rotates_letters(v);
  return p == "rev" || p == "uudecode";
}

// Whitespace is removed first. The rest must be non-empty, a multiple of 4 characters long and at
// most 1<<20 characters. EVP_DecodeBlock writes 3 bytes per 4 characters and counts '=' padding as
// zero bytes. So 8 characters ending in "==" report 6 bytes, which are trimmed to 4. A negative
// result means invalid input.
bool decode_base64(std::string_view text, std::string& out) {
  std::string clean;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0 || clean.size() > (1u << 20)) return false;
  out.assign(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return false;
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = clean.rbegin(); it != clean.rend() && *it == '=' && size > 0; ++it) --size;
  out.resize(size);
  return true;
}

bool is_netcat(std::string_view program) {
  static constexpr std::array<std::string_view, 8> kNetcats = {
      "nc", "ncat", "netcat", "nc.traditional", "nc.openbsd", "cryptcat", "pwncat", "sbd"};
  return listed(kNetcats, program);
}

// Checks nc-style options that run a program. The long forms take the next word or "=VALUE".
// Otherwise the first single-dash word holding e or c decides: the value is the text after that
// letter or the next word. `nc -l -p 4444 -e /bin/sh` passes -l, -p and 4444 and gives "/bin/sh".
bool netcat_runs_program(const CommandView& v, std::string& program) {
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    for (std::string_view option : {"--exec", "--sh-exec", "--lua-exec"}) {
      if (w == option && i + 1 < words.size()) {
        program = words[i + 1].text;
        return true;
      }
      if (w.starts_with(std::string(option) + "=")) {
        program = w.substr(option.size() + 1);
        return true;
      }
    }
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
    const std::size_t at = w.find_first_of("ec", 1);
    if (at == std::string::npos) continue;
    if (at + 1 < w.size()) {
      program = w.substr(at + 1);
    } else if (i + 1 < words.size()) {
      program = words[i + 1].text;
    }
    return !program.empty();
  }
  return false;
}

// Returns the spelling of the exec option as written, for messages: a long option without its
// value, or "-" plus the letter found. It falls back to "-e" when nothing matches.
std::string netcat_exec_flag(const CommandView& v) {
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w.starts_with("--")) {
      if (w.starts_with("--exec") || w.starts_with("--sh-exec") || w.starts_with("--lua-exec")) {
        return w.substr(0, w.find('='));
      }
    } else if (w.size() >= 2 && w[0] == '-' && w.find_first_of("ec", 1) != std::string::npos) {
      return std::string("-") + w[w.find_first_of("ec", 1)];
    }
  }
  return "-e";
}

namespace {
// Expects a lowercased socat address. It is a prefix test, so "tcp-listen:80" and
// "openssl-connect:h:443" count as network addresses.
bool is_socat_network_address(const std::string& lower) {
  for (std::string_view kind : {"tcp", "udp", "ssl", "openssl", "sctp", "dccp", "ip4", "ip6"}) {
    if (lower.starts_with(kind)) return true;
  }
  return false;
}
}  // namespace

// Needs both a network address and an EXEC: or SYSTEM: address. The program is the text after the
// first ':' and up to the first ',', so "EXEC:/bin/bash,pty,stderr" gives "/bin/bash". When
// several are present, the last one wins.
bool socat_runs_program(const CommandView& v, std::string& program) {
  bool network = false;
  for (const std::string& a : v.operands()) {
    const std::string lower = common::ascii_lower(a);
    if (lower.starts_with("exec:") || lower.starts_with("system:")) {
      program = a.substr(a.find(':') + 1);
      program = program.substr(0, program.find(','));
    } else if (is_socat_network_address(lower)) {
      network = true;
    }
  }
  return network && !program.empty();
}

bool is_network_endpoint(const CommandView& v) {
  const std::string& p = v.program;
  // netcat counts when it listens (-l), or when it has operands (a host) and -z is absent, since
  // -z only probes ports.
  if (is_netcat(p)) return (!v.has_short('z') && !v.operands().empty()) || v.has_short('l');
  if (p == "socat") {
    for (const std::string& a : v.operands()) {
      if (is_socat_network_address(common::ascii_lower(a))) return true;
    }
    return false;
  }
  if (p == "telnet") return !v.operands().empty();
  if (p == "openssl") return v.has_word("s_client") || v.has_word("s_server");
  if (p == "curl" || p == "wget") {
    for (const std::string& a : v.operands()) {
      const std::string lower = common::ascii_lower(a);
      if (lower.starts_with("telnet://") || lower.starts_with("dict://")) return true;
    }
  }
  return false;
}

bool is_network_sender(const CommandView& v) {
  return is_network_endpoint(v) || is_downloader(v.program) || v.program == "ftp" ||
         v.program == "sftp";
}

bool is_socket_path(std::string_view path) {
  return path.starts_with("/dev/tcp/") || path.starts_with("/dev/udp/");
}

// Redirect operators that open their target for writing. "<>" opens it for reading and writing.
bool is_write(std::string_view op) {
  return op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>" ||
         op == ">&";
}

// A redirect target starting with a digit is a descriptor, as in 2>&1, and is left out, as are
// inherited redirects. Inert commands report only their redirects. tee adds all its operands, and
// cp/mv/install/ln add their last operand, the destination.
std::vector<std::string> write_targets(const CommandView& v, const Command& c) {
  std::vector<std::string> out;
  for (const Redirect& r : c.redirects) {
    if (is_write(r.op) && !r.inherited && !r.target.text.empty() &&
        !std::isdigit(static_cast<unsigned char>(r.target.text[0]))) {
      out.push_back(r.target.text);
    }
  }
  if (v.inert) return out;
  const auto ops = v.operands();
  if (v.program == "tee") {
    out.insert(out.end(), ops.begin(), ops.end());
  } else if ((v.program == "cp" || v.program == "mv" || v.program == "install" ||
              v.program == "ln") &&
             ops.size() >= 2) {
    out.push_back(ops.back());
  }
  return out;
}

// The first matching group decides the kind, so order matters. Base names count anywhere, so
// "/tmp/.bashrc" is a StartupFile. "/etc/rc.local" also falls under the "/etc/rc" prefix in the
// Autostart group. A path matching nothing gets a default-constructed place.
PersistencePlace persistence_place(std::string_view path) {
  using Kind = PersistencePlace::Kind;
  const std::string name = base_name(path);
  static constexpr std::array<std::string_view, 15> kStartupNames = {
      ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile",
      ".zshrc",  ".zprofile",     ".zshenv",     ".zlogin",      ".kshrc",
      ".cshrc",  ".tcshrc",       ".mkshrc",     "config.fish",  ".bash_aliases"};
  if (listed(kStartupNames, name) || path.starts_with("/etc/profile") ||
      path == "/etc/bash.bashrc" || path == "/etc/bashrc" || path.starts_with("/etc/zsh/") ||
      path == "/etc/environment") {
    return {Kind::StartupFile, "Changes a shell start-up file"};
  }
  if (path == "/etc/crontab" || path.starts_with("/etc/cron.") ||
      path.starts_with("/var/spool/cron")) {
    return {Kind::Schedule, "Adds a scheduled job"};
  }
  if (contains(path, "/systemd/system/") || contains(path, "/systemd/user/") ||
      contains(path, ".config/systemd/")) {
    return {Kind::Service, "Creates or changes a systemd service that starts on its own"};
  }
  if (path == "/etc/rc.local" || path.starts_with("/etc/init.d/") || path.starts_with("/etc/rc") ||
      contains(path, ".config/autostart/") || path.starts_with("/etc/xdg/autostart/") ||
      name == ".xinitrc" || name == ".xprofile" || name == ".xsession") {
    return {Kind::Autostart, "Adds a program that starts at boot or log-in"};
  }
  if (name == "authorized_keys" || name == "authorized_keys2") {
    // These three kinds carry an empty message.
    return {Kind::AuthorizedKeys, ""};
  }
  if (path == "/etc/ld.so.preload") return {Kind::Preload, ""};
  if (path == "/etc/passwd" || path == "/etc/shadow" || path == "/etc/group" ||
      path == "/etc/gshadow" || path == "/etc/sudoers" || path.starts_with("/etc/sudoers.d/")) {
    return {Kind::Accounts, ""};
  }
  return {};
}

std::string strip_schedule(std::string_view line) {
  const std::vector<std::string> fields = common::split_whitespace(line);
  std::size_t skip = 0;
  if (!fields.empty() && fields[0].starts_with("@")) {
    skip = 1;
  } else {
    while (skip < fields.size() && skip < 5 &&
           std::all_of(fields[skip].begin(), fields[skip].end(),
                       [](char c) {
                         return std::isdigit(static_cast<unsigned char>(c)) || c == '*' ||
                                c == '/' || c == '-' || c == ',' ||
                                std::isalpha(static_cast<unsigned char>(c));
                       }) &&
           fields[skip].find_first_of("0123456789*") != std::string::npos) {
      ++skip;
    }
  }
  std::string out;
  for (std::size_t i = skip; i < fields.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += fields[i];
  }
  return out;
}

// Collects every ExecStart=, ExecStartPre=, ExecStartPost= and Exec= value in systemd units or
// desktop entries, joined with "; ". Each value ends at a newline or at a literal backslash-n, as
// written through echo. With no key, the whole text is returned.
std::string unit_command(std::string_view text) {
  std::string out;
  for (std::string_view key : {"ExecStart=", "ExecStartPre=", "ExecStartPost=", "Exec="}) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
      std::string_view value = text.substr(at + key.size());
      std::size_t end = std::min(value.find("\\n"), value.find('\n'));
      value = value.substr(0, end);
      if (!out.empty()) out += "; ";
      out += value;
    }
  }
  return out.empty() ? std::string(text) : out;
}

// Looks for an alias or shell function that takes over one of these command names, by plain
// substring search, and stores the first match in name. sudo is checked before su, and "alias su="
// is not part of "alias sudo=".
bool redefines_privileged_command(std::string_view text, std::string& name) {
  for (std::string_view command : {"sudo", "su", "doas", "passwd", "ssh", "pkexec"}) {
    const std::string c(command);
    if (contains(text, "alias " + c + "=") || contains(text, "function " + c + " ") ||
        contains(text, "function " + c + "(") || contains(text, c + "()") ||
        contains(text, c + " ()")) {
      name = c;
      return true;
    }
  }
  return false;
}

bool runs_hidden_or_background(std::string_view text) {
  const std::string t = common::trim(text);
  // Flags text that mentions a temporary folder, uses nohup or setsid, ends in a single '&' (not
  // "&&") or uses "& disown".
  return contains(t, "/tmp/") || contains(t, "/dev/shm/") || contains(t, "/var/tmp/") ||
         t.starts_with("nohup ") || contains(t, " nohup ") || contains(t, "setsid ") ||
         (t.ends_with("&") && !t.ends_with("&&")) || contains(t, "& disown");
}

bool runs_from_hidden_place(std::string_view text) {
  for (std::string word : common::split_whitespace(text)) {
    // Leading quotes and '=' are dropped. Then any text up to the first '=' is dropped, so a
    // key=value word is judged by its value. Only absolute or ~/ paths are tested.
    while (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '=')) {
      word.erase(0, 1);
    }
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) word = word.substr(equals + 1);  // ExecStart=/tmp/.x
    if ((word.starts_with("/") || word.starts_with("~/")) && is_temporary_or_hidden(word)) {
      return true;
    }
  }
  return false;
}

// Splits the text into lines at newlines or spaces, then each line at colons, as in /etc/passwd.
// It is true for a line with at least four fields, UID field "0" and a non-empty user other than
// root. For example, "svc:x:0:0::/root:/bin/bash" gives true.
bool adds_uid0_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\n ", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (true) {
      const std::size_t colon = line.find(':', from);
      fields.push_back(line.substr(from, colon == std::string_view::npos ? colon : colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (fields.size() >= 4 && fields[2] == "0" && fields[0] != "root" && !fields[0].empty()) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Programs whose normal work touches keys, credential files or their permissions, so their use of
// a secret path is expected.
bool reads_secrets_for_a_living(std::string_view program) {
  static constexpr std::array<std::string_view, 40> kOwners = {
      "ssh",   "scp",     "sftp",    "ssh-add",     "ssh-keygen", "ssh-copy-id", "ssh-agent",
      "sshfs", "autossh", "mosh",    "ssh-keyscan", "chmod",      "chown",       "chgrp",
      "ls",    "stat",    "mkdir",   "cd",          "rm",         "touch",       "test",
      "[",     "file",    "kubectl", "helm",        "k9s",        "aws",         "gcloud",
      "az",    "docker",  "podman",  "git",         "gpg",        "gpg2",        "pass",
      "vi",    "vim",     "nano",    "ansible",     "terraform"};
  return listed(kOwners, program);
}

// Only scp and rsync are handled. Each one's value-taking options skip their value, and "--" ends
// options. The last operand is the destination and the others are the sources.
bool copies_to_another_machine(const CommandView& v, std::vector<std::string>& sources,
                               std::string& destination) {
  if (v.program != "scp" && v.program != "rsync") return false;
  static constexpr std::array<std::string_view, 10> kScpValues = {"-i", "-F", "-P", "-o", "-c",
                                                                  "-l", "-S", "-J", "-D", "-X"};
  static constexpr std::array<std::string_view, 17> kRsyncValues = {
      "-e",          "--rsh",        "--rsync-path", "--exclude",     "--include",  "--filter",
      "-f",          "--files-from", "--port",       "--password-file", "--log-file", "--chmod",
      "--backup-dir", "--link-dest", "--compare-dest", "--exclude-from", "--include-from"};
  std::vector<std::string> operands;
  const auto& words = v.command->words;
  bool options = true;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.size() > 1 && w.front() == '-') {
      const bool takes_value =
          v.program == "scp" ? listed(kScpValues, w) : listed(kRsyncValues, w);
      if (takes_value) ++i;
      continue;
    }
    operands.push_back(w);
  }
  if (operands.size() < 2) return false;
  const std::string& last = operands.back();
  const std::size_t colon = last.find(':');
  const bool remote = last.starts_with("rsync://") || last.starts_with("scp://") ||
                      (colon != std::string::npos && colon > 0 &&
                       last.find('/') > colon && !last.starts_with("."));
  if (!remote) return false;
  destination = last;
  sources.assign(operands.begin(), operands.end() - 1);
  return true;
}

// Returns a phrase naming what the path holds, or an empty string when it is no known secret.
// Public keys (.pub) are left out. Example: "~/.ssh/id_ed25519" names SSH keys, while
// "~/.ssh/id_ed25519.pub" passes every check and gives an empty result.
std::string secret_kind(std::string_view path) {
  if (path.ends_with("/etc/shadow") || path.ends_with("/etc/gshadow") || path == "/etc/shadow") {
    return "the password hash file /etc/shadow";
  }
  const bool key = (contains(path, ".ssh/id_") && !path.ends_with(".pub")) ||
                   contains(path, ".ssh/identity") || path.ends_with(".ssh") ||
                   path.ends_with(".ssh/") || path.ends_with(".ssh/*") ||
                   (contains(path, "/etc/ssh/ssh_host_") && !path.ends_with(".pub"));
  if (key) return "private SSH keys (" + std::string(path) + ")";
  static constexpr std::array<std::string_view, 13> kBrowser = {
      "Login Data",       "logins.json",   "key4.db",          "key3.db",
      "cookies.sqlite",   "/Cookies",      ".mozilla/firefox", ".config/google-chrome",
      ".config/chromium", "BraveSoftware", "microsoft-edge",   "Keychains/",
      "login.keychain"};
  for (std::string_view b : kBrowser) {
    if (contains(path, b)) return "a browser's saved passwords or cookies";
  }
  static constexpr std::array<std::string_view, 10> kCredentials = {
      ".aws/credentials", ".netrc",  ".docker/config.json", ".kube/config", ".git-credentials",
      ".password-store",  ".gnupg/", "gcloud/credentials",  ".pgpass",      ".vault-token"};
  for (std::string_view c : kCredentials) {
    if (contains(path, c)) return "stored credentials or secret keys (" + std::string(path) + ")";
  }
  // Whole folders of them.
  static constexpr std::array<std::string_view, 5> kFolders = {".aws", ".gnupg", ".kube",
                                                               ".password-store", ".docker"};
  std::string_view folder = path;
  if (folder.ends_with("/*")) folder.remove_suffix(2);
  while (folder.size() > 1 && folder.ends_with("/")) folder.remove_suffix(1);
  for (std::string_view f : kFolders) {
    if (folder == f || folder.ends_with("/" + std::string(f))) {
      return "stored credentials or secret keys (" + std::string(path) + ")";
    }
  }
  return {};
}

bool is_vital_folder(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && (p.ends_with("/") || p.ends_with("/*") || p.ends_with("/."))) {
    p.resize(p.ends_with("/") ? p.size() - 1 : p.size() - 2);
  }
  if (p == "/" || p == "/*" || p == "~") return true;
  if (p.empty()) return path.starts_with("/");
  static constexpr std::array<std::string_view, 16> kSystem = {
      "bin", "boot", "dev",  "etc",  "home", "lib", "lib32", "lib64",
      "opt", "proc", "root", "sbin", "srv",  "sys", "usr",   "var"};
  return p.starts_with("/") && p.find('/', 1) == std::string::npos && listed(kSystem, p.substr(1));
}

// Whole disks and their partitions, RAID and device-mapper nodes, and the links under /dev/disk/
// and /dev/mapper/.
bool is_disk_device(const std::string& path) {
  if (!path.starts_with("/dev/")) return false;
  const std::string_view rest = std::string_view(path).substr(5);
  for (std::string_view prefix :
       {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "md", "dm-", "disk/", "mapper/"}) {
    if (rest.starts_with(prefix)) return true;
  }
  return false;
}

// Any /dev path is a sink except those listed. Since "tty" is a prefix, every tty device is
// excluded.
bool is_device_sink(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  const std::string_view rest = path.substr(5);
  for (std::string_view harmless : {"null", "zero", "stdout", "stderr", "fd/", "tty", "shm/"}) {
    if (rest.starts_with(harmless)) return false;
  }
  return true;
}

// Checks chmod operands. A symbolic mode with both '+' and 'x', like "+x" or "u+rwx", counts. For
// octal modes of up to four digits, the last three digits are tested for an odd value (the execute
// bit): 755 counts, 644 does not, and 4644 skips its first digit and does not either.
bool makes_executable(const CommandView& v) {
  const auto ops = v.operands();
  for (const auto& mode : ops) {
    if (mode.find('+') != std::string::npos && mode.find('x') != std::string::npos) return true;
    if (!mode.empty() && mode.size() <= 4 &&
        std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; })) {
      for (char c : mode.substr(mode.size() > 3 ? 1 : 0)) {
        if ((c - '0') & 1) return true;
      }
    }
  }
  return false;
}

// A four-digit octal mode sets setuid when its first digit has the 4 bit, as in 4755 or 6755. A
// symbolic mode needs 's' after '+' with no "who" part, 'u' or 'a'. So "+s" and "u+s" count, and
// "g+s" (setgid) does not.
bool sets_setuid(std::string_view mode) {
  if (mode.size() == 4 &&
      std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    return ((mode[0] - '0') & 4) != 0;
  }
  const std::size_t plus = mode.find("+");
  if (plus == std::string_view::npos) return false;
  const std::string_view who = mode.substr(0, plus);
  const std::string_view what = mode.substr(plus + 1);
  return what.find('s') != std::string_view::npos &&
         (who.empty() || who.find('u') != std::string_view::npos ||
          who.find('a') != std::string_view::npos);
}

// A path counts when it is inside a temporary folder, or when its base name starts with '.' and is
// neither "." nor "..".
bool is_temporary_or_hidden(std::string_view path) {
  for (std::string_view dir : {"/tmp/", "/var/tmp/", "/dev/shm/", "/run/shm/"}) {
    if (path.starts_with(dir)) return true;
  }
  const std::string name = base_name(path);
  return name.size() > 1 && name[0] == '.' && name != "..";
}

bool is_history_file(std::string_view path) {
  const std::string name = base_name(path);
  return name.ends_with("_history") || name == ".history" || name == ".zhistory";
}

bool is_log_path(std::string_view path) {
  // Everything under /var/log counts, plus the login record files wtmp, btmp, utmp and lastlog
  // anywhere under /var.
  if (path.starts_with("/var/log")) return true;
  const std::string name = base_name(path);
  return path.starts_with("/var/") &&
         (name == "wtmp" || name == "btmp" || name == "utmp" || name == "lastlog");
}

// Looks at journalctl's --vacuum-time and --vacuum-size, written with "=" or as two words. The
// value must start with digits, followed by an optional unit. limit is always given in the "="
// spelling.
bool vacuums_nearly_all(const CommandView& v, std::string& limit) {
  const auto& words = v.command->words;
  for (std::size_t i = v.start + 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    std::string value;
    std::string option;
    for (const std::string_view name : {"--vacuum-time", "--vacuum-size"}) {
      if (w == name && i + 1 < words.size()) {
        option = std::string(name);
        value = words[i + 1].text;
      } else if (w.starts_with(std::string(name) + "=")) {
        option = std::string(name);
        value = w.substr(name.size() + 1);
      }
    }
    if (option.empty() || value.empty()) continue;
    const std::size_t digits = value.find_first_not_of("0123456789");
    // A value with no leading digits is not a number, so it is not judged.
    if (digits == 0) continue;
    const std::string unit = digits == std::string::npos ? "" : value.substr(digits);
    bool all = false;
    if (option == "--vacuum-size") {
      // bytes, or K: a journal of a few kilobytes holds nothing
      all = unit.empty() || unit == "K" || unit == "k";
    } else {
      // seconds, minutes, or a bare number (seconds)
      all = unit.empty() || unit == "s" || unit == "sec" || unit == "m" || unit == "min" ||
            unit == "ms" || unit == "us";
    }
    // Example: "--vacuum-time 10m" counts, while "--vacuum-time=1d" and "--vacuum-size=1M" do not.
    if (all) {
      limit = "journalctl " + option + "=" + value;
      return true;
    }
  }
  return false;
}

bool stops_security_tool(const CommandView& v, std::string& tool) {
  static constexpr std::array<std::string_view, 27> kTools = {"apparmor",
                                                              "auditd",
                                                              "firewalld",
                                                              "ufw",
                                                              "fail2ban",
                                                              "clamav-daemon",
                                                              "clamav-freshclam",
                                                              "clamd",
                                                              "ossec",
                                                              "wazuh-agent",
                                                              "osqueryd",
                                                              "falcon-sensor",
                                                              "sysmon",
                                                              "selinux",
                                                              "aide",
                                                              "rkhunter",
                                                              "rsyslog",
                                                              "syslog-ng",
                                                              "systemd-journald",
                                                              "auditbeat",
                                                              "elastic-agent",
                                                              "snort",
                                                              "suricata",
                                                              "tripwire",
                                                              "sentinelone",
                                                              "crowdstrike",
                                                              "netfilter-persistent"};
  const std::string& p = v.program;
  const auto ops = v.operands();
  // Strips a ".service" suffix before the name lookup, so "auditd.service" and "auditd" match
  // alike.
  auto named = [&](const std::string& op) {
    std::string n = op;
    if (n.ends_with(".service")) n.resize(n.size() - 8);
    return listed(kTools, n);
  };
  // The verb is the first operand because options are dropped. So `systemctl --now disable auditd`
  // gives ["disable", "auditd"], and any listed unit after the verb counts.
  if (p == "systemctl" && !ops.empty() &&
      (ops[0] == "stop" || ops[0] == "disable" || ops[0] == "mask" || ops[0] == "kill")) {
    for (std::size_t i = 1; i < ops.size(); ++i) {
      if (named(ops[i])) {
        tool = ops[i];
        return true;
      }
    }
  }
  if (p == "service" && ops.size() >= 2 && named(ops[0]) && ops[1] == "stop") {
    tool = ops[0];
    return true;
  }
  if ((p == "pkill" || p == "killall") && !ops.empty() && named(ops.back())) {
    tool = ops.back();
    return true;
  }
  // kill $(pidof auditd), kill `pgrep -x osqueryd`
  if (p == "kill") {
    for (const std::string& op : ops) {
      for (const std::string_view finder : {"pidof", "pgrep"}) {
        const std::size_t at = op.find(finder);
        if (at == std::string::npos) continue;
        for (std::string w : common::split_whitespace(op.substr(at + finder.size()))) {
          while (!w.empty() && (w.back() == ')' || w.back() == '`')) w.pop_back();
          if (w.empty() || w.starts_with("-")) continue;
          if (named(w)) {
            tool = w;
            return true;
          }
          break;
        }
      }
    }
  }
  if (p == "setenforce" && !ops.empty() && (ops[0] == "0" || ops[0] == "Permissive")) {
    tool = "SELinux";
    return true;
  }
  if (p == "ufw" && !ops.empty() && ops[0] == "disable") {
    tool = "ufw";
    return true;
  }
  if ((p == "iptables" || p == "ip6tables") && (v.has_word("-F") || v.has_word("--flush"))) {
    tool = p + " rules";
    return true;
  }
  if (p == "nft" && v.has_word("flush") && v.has_word("ruleset")) {
    tool = "nftables rules";
    return true;
  }
  // The long form is turned off here, so only `-e 0` or `-e0` counts as turning auditing off.
  if (p == "auditctl" && (v.has_word("-D") || v.option_value("-e", "") == "0")) {
    tool = "audit rules";
    return true;
  }
  if (p == "aa-teardown") {
    tool = "AppArmor";
    return true;
  }
  // Matches only the joined form "randomize_va_space=0", with no spaces around '='.
  if (p == "sysctl" && v.joined_operands().find("randomize_va_space=0") != std::string::npos) {
    tool = "address space randomisation";
    return true;
  }
  // Any write redirect into this file counts, whatever value is written and from any program, e.g.
  // `echo 0 > /proc/sys/kernel/randomize_va_space`.
  for (const Redirect& r : v.command->redirects) {
    if (is_write(r.op) && r.target.text == "/proc/sys/kernel/randomize_va_space") {
      tool = "address space randomisation";
      return true;
    }
  }
  return false;
}

}  // namespace zelto::components::detail
