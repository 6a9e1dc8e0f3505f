// Command-line findings, judged on the structure a shell would run.
//
// The words are joined into one line and read by the bash grammar (shell_syntax). Each simple
// command is seen through the wrappers that only pass it on (sudo, env, nohup, timeout, ...),
// and the rules look at what joins what: a network connection joined to a shell by a pipe, a
// named pipe or a descriptor; downloaded or decoded text given to a shell or interpreter;
// writes into the files that run at log-in or on a schedule; history, logs and security tools
// switched off. Text that a shell or interpreter will itself run (sh -c, eval, su -c, echo piped
// into a shell, system() calls of inline code, lines written into start-up files) is read the
// same way, to a bounded depth.
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checks.hpp"
#include "command_roles.hpp"
#include "inline_code.hpp"
#include "shell_syntax.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Command lines longer than this are a finding of their own: nobody types them, and they are
// a way to bury a dangerous part among padding (everything is still judged).
constexpr std::size_t kMaxCommandLength = 65536;

// Shell text inside shell text (sh -c "sh -c '...'") is read to this depth.
constexpr int kMaxNesting = 4;

// Bytes parsed for one scan, nested texts included: ample for any honest command, and a
// bound on the work a crafted one can cause.
constexpr std::size_t kMaxParsedBytes = 8u << 20;

// Bound on here_document_cost over one scan, about half a second of the grammar's time at
// worst: a here-document line of up to 10 KB, or a megabyte of here-documents in lines of
// ordinary length, is read; past it the command is reported as not judged completely.
constexpr std::uint64_t kMaxHereDocumentCost = 100'000'000;

// Command lines made in one script by putting a shell function's calls in place of its
// parameters: ample for honest scripts, a bound on what a crafted one costs.
constexpr std::size_t kMaxFunctionCallLines = 16384;

// A file the command writes and then runs is read for this many of its runs.
constexpr std::ptrdiff_t kRunsReadPerFile = 4;

// Findings listed for one scan; the rest are counted.
constexpr std::size_t kMaxFindings = 50;

// Longest piece of a command quoted in a finding, in code points.
constexpr std::size_t kShownLength = 80;

std::string shown(std::string_view text) {
  std::string s = common::trim(text);
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  if (common::utf8_length(s) > kShownLength) s = common::utf8_prefix(s, kShownLength) + "...";
  return common::sanitize_utf8(s);
}

// One script's commands as the rules see them.
class ScriptJudge;

class Judge {
 public:
  // `lines_kept`: the command came with its line breaks, so a comment ends at one.
  Judge(ShellParser& parser, ScanResult& result, bool lines_kept)
      : parser_(parser), result_(result), lines_kept_(lines_kept) {}

  void script(std::string_view text, int nesting);

  bool lines_kept() const { return lines_kept_; }

  // Counts `bytes` more of text read for this scan; false once the scan's bound is passed
  // (said once, as a finding).
  bool charge(std::size_t bytes) {
    if (parsed_ + bytes > kMaxParsedBytes) {
      add(ThreatLevel::SUSPICIOUS, "Command too large to judge completely", {});
      return false;
    }
    parsed_ += bytes;
    return true;
  }

  // Each finding once; past kMaxFindings only the level still rises and a count is kept, so a
  // command of a hundred thousand parts cannot flood the reply.
  void add(ThreatLevel level, const std::string& what, std::string_view source) {
    std::string finding = what;
    if (!source.empty()) finding += ": " + shown(source);
    if (static_cast<int>(level) > static_cast<int>(result_.threat_level)) {
      result_.threat_level = level;
    }
    if (!seen_.insert(finding).second) return;
    if (result_.threats.size() < kMaxFindings) {
      add_finding(result_, level, std::move(finding));
    } else {
      ++unlisted_;
    }
  }

  // Closes the list with the number of findings left out.
  void finish() {
    if (unlisted_ > 0) {
      result_.threats.push_back("... and " + std::to_string(unlisted_) + " more findings");
    }
  }

 private:
  ShellParser& parser_;
  ScanResult& result_;
  bool lines_kept_ = false;
  std::size_t parsed_ = 0;
  std::uint64_t here_document_budget_ = kMaxHereDocumentCost;
  bool nesting_reported_ = false;
  std::unordered_set<std::string> seen_;
  std::size_t unlisted_ = 0;
};

// Where a command's standard streams and arguments lead, per script.
class ScriptJudge {
 public:
  ScriptJudge(Judge& judge, const Script& script, int nesting)
      : judge_(judge), script_(script), nesting_(nesting) {
    views_.reserve(script.commands.size());
    for (std::size_t i = 0; i < script.commands.size(); ++i) {
      const Command& c = script.commands[i];
      views_.push_back(view_of(c));
      if (c.pipeline >= 0) {
        if (members_.size() <= static_cast<std::size_t>(c.pipeline)) {
          members_.resize(static_cast<std::size_t>(c.pipeline) + 1);
        }
        members_[static_cast<std::size_t>(c.pipeline)].push_back(i);
      }
    }
  }

  void run() {
    collect_facts();
    for (std::size_t i = 0; i < views_.size(); ++i) {
      if (views_[i].inert || views_[i].program.empty()) continue;
      judge_command(i);
    }
    judge_pipelines();
    judge_fifos();
    judge_assignments();
    judge_functions();
    judge_downloads_run();
    judge_written_files_run();
    // A caller may hand over words split at white space, so a line break that ended a comment
    // is lost: what follows '#' may be commands the shell will run. A command that came with
    // its lines (a pasted or stored script) has comments that are only comments.
    if (!judge_.lines_kept()) {
      for (const std::string& comment : script_.comments) nested(comment);
    }
  }

 private:
  Judge& judge_;
  const Script& script_;
  int nesting_;
  std::vector<CommandView> views_;
  std::vector<std::vector<std::size_t>> members_;  // commands of each pipeline, in order
  // Command lines made from a function's calls that are still judged in this script.
  std::size_t function_lines_left_ = kMaxFunctionCallLines;
  // Commands by the program they run, made when a function's calls are first looked for.
  std::unordered_map<std::string, std::vector<std::size_t>> commands_by_program_;

  const std::vector<std::size_t>& pipeline_of(std::size_t i) const {
    static const std::vector<std::size_t> kNone;
    const int id = command(i).pipeline;
    return id < 0 ? kNone : members_[static_cast<std::size_t>(id)];
  }

  std::unordered_set<int> socket_fds_;
  // Commands whose output becomes part of what a network command sends (made when needed).
  std::optional<std::unordered_set<int>> sent_through_substitution_;
  bool dynamic_sockets_ = false;  // zsh's ztcp hands out descriptors in variables
  std::set<std::string> fifos_;
  struct Download {
    std::string path;
    std::string url;
    std::size_t command;
  };
  std::vector<Download> downloads_;
  // Text written into a file by the script itself (echo ... > x.sh, cat > x.py <<EOF).
  struct WrittenFile {
    std::string path;
    std::size_t text;  // index into written_texts_ (one text may go to many files: tee)
    std::size_t command;
  };
  std::vector<WrittenFile> written_files_;
  std::vector<std::string> written_texts_;
  std::set<std::string> shell_copies_;

  void nested(std::string_view text) {
    if (common::trim(text).empty()) return;
    judge_.script(text, nesting_ + 1);
  }

  const Command& command(std::size_t i) const { return script_.commands[i]; }

  // --- facts about the whole script ---

  void collect_facts() {
    for (std::size_t i = 0; i < views_.size(); ++i) {
      const CommandView& v = views_[i];
      const Command& c = command(i);
      if (v.program == "exec" || v.program.empty()) {
        for (const Redirect& r : c.redirects) {
          if (is_socket_path(r.target.text) && r.fd >= 0) socket_fds_.insert(r.fd);
        }
      }
      if (v.inert) continue;
      if (v.program == "ztcp") dynamic_sockets_ = true;
      if (const auto targets = write_targets(v, c); !targets.empty()) {
        std::string text = written_text(i);
        if (!common::trim(text).empty()) {
          written_texts_.push_back(std::move(text));
          for (const std::string& t : targets) {
            written_files_.push_back({normal_path(t), written_texts_.size() - 1, i});
          }
        }
      }
      if (v.program == "mkfifo") {
        for (const std::string& a : v.operands()) fifos_.insert(normal_path(a));
      } else if (v.program == "mknod") {
        const auto ops = v.operands();
        if (ops.size() >= 2 && (ops[1] == "p" || ops[1] == "fifo")) {
          fifos_.insert(normal_path(ops[0]));
        }
      } else if (is_downloader(v.program)) {
        for (const std::string& path : download_destinations(v, c)) {
          downloads_.push_back({normal_path(path), download_url(v), i});
        }
      } else if (v.program == "cp" || v.program == "install" || v.program == "rsync" ||
                 v.program == "ln") {
        const auto ops = v.operands();
        if (ops.size() >= 2 && is_shell_path(ops.front())) {
          shell_copies_.insert(normal_path(ops.back()));
        }
      } else if (v.program == "cat") {
        const auto ops = v.operands();
        if (ops.size() == 1 && is_shell_path(ops.front())) {
          for (const Redirect& r : c.redirects) {
            if (is_write(r.op)) shell_copies_.insert(normal_path(r.target.text));
          }
        }
      }
    }
  }

  bool is_socket_fd_target(const Redirect& r) const {
    if (r.op.find('&') == std::string::npos) return false;
    const std::string& t = r.target.text;
    if (t.starts_with("$") || r.target.dynamic) return dynamic_sockets_;
    if (t.empty() ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    return socket_fds_.count(std::atoi(t.c_str())) > 0;
  }

  // The command's streams or descriptors lead to a network connection.
  bool joined_to_socket(std::size_t i, std::string& how) const {
    for (const Redirect& r : command(i).redirects) {
      if (is_socket_path(r.target.text)) {
        how = r.target.text;
        return true;
      }
      if (is_socket_fd_target(r)) {
        how = "a descriptor opened on a network connection";
        return true;
      }
    }
    return false;
  }

  // --- one command ---

  void judge_command(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    const std::string& p = v.program;

    for (const std::string& text : v.nested_scripts) nested(text);
    judge_code_words(i);
    // A here-document or here-string on a shell's or interpreter's input is the program it
    // runs (`bash <<EOF`, `python3 <<< '...'`).
    if (reads_commands(i)) {
      for (const Redirect& r : c.redirects) {
        if ((r.op == "<<" || r.op == "<<<") && r.fd <= 0) feed(i, r.target.text);
      }
    }
    judge_runner_sources(i);
    judge_destructive(i);
    judge_network_tools(i);
    judge_writes(i);
    judge_secrets(i);
    judge_accounts_and_setuid(i);
    judge_evasion(i);

    std::string how;
    if (joined_to_socket(i, how)) {
      if (v.runs_commands()) {
        judge_.add(
            ThreatLevel::MALICIOUS,
            "Reverse shell: " + v.describe() + " joined to a network connection (" + how + ")",
            c.source);
      } else if (how.starts_with("/dev/")) {
        judge_.add(ThreatLevel::SUSPICIOUS, "Raw network connection through " + how, c.source);
      }
    }
    if (p == "alias") {
      std::string name;
      if (redefines_privileged_command("alias " + v.joined_operands(), name)) {
        judge_.add(ThreatLevel::SUSPICIOUS,
                   "Redefines " + name + " for this shell (alias), a way to capture its password",
                   c.source);
      }
    }
    if (p == "eval" && !std::any_of(c.words.begin() + static_cast<long>(v.start) + 1, c.words.end(),
                                    [](const Word& w) { return w.dynamic; })) {
      nested(v.joined_operands());
    }
  }

  // Inline code of interpreters, and any long word that reads like code (perl -e, vim -c,
  // gdb -ex and the many other ways to hand a program text).
  void judge_code_words(std::size_t i) {
    const CommandView& v = views_[i];
    const std::string who = v.interpreter.empty() ? std::string("inline code") : v.program;
    for (std::size_t w = v.start + 1; w < command(i).words.size(); ++w) {
      const std::string& text = command(i).words[w].text;
      const bool is_code = static_cast<int>(w) == v.code_word;
      if (!is_code && text.size() < 16) continue;
      judge_code(text, is_code ? who : std::string("inline code"), command(i).source, is_code, i);
    }
  }

  // `i`: the command the code is a word of, when it is one.
  void judge_code(const std::string& text, const std::string& who, const std::string& source,
                  bool is_code, std::optional<std::size_t> i = std::nullopt) {
    const CodeFacts facts = read_code(text);
    // A program that downloads into a file is a download of that file, which the script may
    // run later.
    if (is_code && i) {
      for (const std::string& path : facts.saved_files) {
        downloads_.push_back({normal_path(path), facts.url, *i});
      }
    }
    if (facts.reverse_shell()) {
      judge_.add(
          ThreatLevel::MALICIOUS,
          "Reverse shell: " + who + " socket (" + facts.socket + ") joined to " + facts.process,
          source);
    }
    if (facts.runs_download()) {
      judge_.add(ThreatLevel::MALICIOUS,
                 "Downloaded code run by " + who + " (" + facts.fetch + " then " + facts.run + ")",
                 source);
    }
    if (facts.runs_decoded()) {
      judge_.add(ThreatLevel::MALICIOUS,
                 "Encoded code decoded and run by " + who + " (" + facts.decode + " then " +
                     facts.run + ")",
                 source);
    }
    if (is_code) {
      for (const std::string& shell : facts.shell_commands) nested(shell);
    }
  }

  bool substitution_downloads(int index, std::string& url) const {
    for (int c : script_.substitutions[static_cast<std::size_t>(index)].commands) {
      const CommandView& v = views_[static_cast<std::size_t>(c)];
      if (!v.inert && is_downloader(v.program)) {
        url = download_url(v);
        return true;
      }
    }
    return false;
  }

  bool substitution_decodes(int index) const {
    for (int c : script_.substitutions[static_cast<std::size_t>(index)].commands) {
      if (is_decoder(views_[static_cast<std::size_t>(c)])) return true;
    }
    return false;
  }

  void report_download_run(const std::string& url, const std::string& runner,
                           const std::string& how, const std::string& source) {
    std::string described;
    const ThreatLevel level = download_source(url, described);
    judge_.add(level,
               std::string(level == ThreatLevel::MALICIOUS ? "Download run" : "Installer run") +
                   " by " + runner + " " + how + " " + described,
               source);
  }

  // Code a shell or interpreter runs that comes out of a download or a decoder: process and
  // command substitutions, here-strings, eval.
  void judge_runner_sources(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    std::vector<const Word*> sources;
    // $(curl ...) as the command itself runs whatever the download says.
    const Word& program_word = c.words[v.start];
    if (program_word.dynamic) sources.push_back(&program_word);
    if (v.runs_commands() || v.program == "eval" || v.program == "source" || v.program == ".") {
      if (v.code_word >= 0) sources.push_back(&c.words[static_cast<std::size_t>(v.code_word)]);
      if (v.program == "eval") {
        for (std::size_t w = v.start + 1; w < c.words.size(); ++w) sources.push_back(&c.words[w]);
      }
      if (v.file_word >= 0) sources.push_back(&c.words[static_cast<std::size_t>(v.file_word)]);
      for (const Redirect& r : c.redirects) {
        if (r.op == "<<<" || r.op == "<<" || r.op == "<") sources.push_back(&r.target);
      }
    }
    for (const Word* word : sources) {
      for (int sub : word->substitutions) {
        std::string url;
        const auto kind = script_.substitutions[static_cast<std::size_t>(sub)].kind;
        if (kind == Substitution::Kind::ProcessOut) continue;
        if (substitution_downloads(sub, url)) {
          report_download_run(
              url, v.describe(),
              kind == Substitution::Kind::Command ? "through $(...)" : "through <(...)", c.source);
        } else if (substitution_decodes(sub)) {
          judge_.add(ThreatLevel::MALICIOUS, "Encoded text decoded and run by " + v.describe(),
                     c.source);
        }
      }
    }
  }

  void judge_destructive(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    const std::string& p = v.program;
    const auto ops = v.operands();
    if ((p == "rm" || p == "chmod" || p == "chown" || p == "chgrp") &&
        v.has_long("--no-preserve-root")) {
      judge_.add(ThreatLevel::MALICIOUS,
                 "Delete that disables the protection of the root folder (--no-preserve-root)",
                 c.source);
    }
    if (p == "rm" && (v.has_short('r') || v.has_short('R') || v.has_long("--recursive"))) {
      for (const std::string& target : ops) {
        if (is_vital_folder(target)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Recursive delete of the root, home or a system folder", c.source);
          break;
        }
      }
    }
    if (p == "find" && !ops.empty() && is_vital_folder(ops.front())) {
      bool deletes = v.has_word("-delete");
      for (std::size_t w = v.start + 1; w + 1 < c.words.size(); ++w) {
        if ((c.words[w].text == "-exec" || c.words[w].text == "-execdir") &&
            (base_name(c.words[w + 1].text) == "rm" || base_name(c.words[w + 1].text) == "shred")) {
          deletes = true;
        }
      }
      if (deletes) {
        judge_.add(ThreatLevel::MALICIOUS,
                   "Deletes every file found under the root, home or a system folder (find)",
                   c.source);
      }
    }
    if ((p.starts_with("mkfs") || p == "mke2fs" || p == "wipefs" || p == "shred") &&
        std::any_of(ops.begin(), ops.end(), is_disk_device)) {
      judge_.add(ThreatLevel::MALICIOUS, "Formats or wipes a disk device (" + p + ")", c.source);
    }
    if (p == "dd") {
      for (const std::string& a : ops) {
        if (a.starts_with("of=") && is_device_sink(a.substr(3))) {
          judge_.add(ThreatLevel::MALICIOUS, "Writes raw data onto a device (dd of=/dev/...)",
                     c.source);
        }
      }
    }
    for (const Redirect& r : c.redirects) {
      if (is_write(r.op) && is_disk_device(r.target.text)) {
        judge_.add(ThreatLevel::MALICIOUS, "Overwrites a disk device", c.source);
      }
    }
    if (p == "chmod" && (v.has_short('R') || v.has_long("--recursive")) &&
        std::any_of(ops.begin(), ops.end(), [](const std::string& m) {
          return m == "777" || m == "0777" || m == "a+rwx" || m == "ugo+rwx" || m == "o+w";
        })) {
      for (const std::string& target : ops) {
        if (target.starts_with("/") && is_vital_folder(target)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Makes a system folder writable by everyone (chmod -R 777)", c.source);
          break;
        }
      }
    }
  }

  void judge_network_tools(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    const std::string& p = v.program;
    if (is_netcat(p)) {
      std::string program;
      if (netcat_runs_program(v, program)) {
        judge_.add(ThreatLevel::MALICIOUS,
                   "Reverse shell: " + p + " hands " + program + " to the network (" +
                       netcat_exec_flag(v) + ")",
                   c.source);
      }
    } else if (p == "socat") {
      std::string program;
      if (socat_runs_program(v, program)) {
        judge_.add(ThreatLevel::MALICIOUS,
                   "Reverse shell: socat joins a network connection to " + program, c.source);
      }
    } else if (p == "xterm") {
      for (std::size_t w = v.start + 1; w + 1 < c.words.size(); ++w) {
        if (c.words[w].text == "-display" || c.words[w].text == "--display") {
          const std::string& d = c.words[w + 1].text;
          const std::string host = d.substr(0, d.find(':'));
          if (!host.empty() && host != "localhost" && host != "unix") {
            judge_.add(
                ThreatLevel::MALICIOUS,
                "Reverse shell: a terminal window sent to another machine's display (" + d + ")",
                c.source);
          }
        }
      }
    }
  }

  // Text written into a file that will be run later: at log-in, on a schedule, at boot.
  void judge_writes(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    std::optional<std::string> content;  // read once, however many files it goes to
    for (const std::string& target : write_targets(v, c)) {
      const PersistencePlace place = persistence_place(target);
      if (place.kind == PersistencePlace::Kind::None) continue;
      if (!content) content = written_text(i);
      judge_written(place, target, *content, from_download(i), c.source);
    }
    if (v.program == "crontab") {
      const auto ops = v.operands();
      const bool replaces =
          !ops.empty() && !v.has_short('l') && !v.has_short('r') && !v.has_short('e');
      if (replaces) {
        judge_.add(ThreatLevel::SUSPICIOUS,
                   "Replaces the scheduled jobs (crontab) with the contents of " +
                       (ops.back() == "-" ? std::string("its input") : ops.back()),
                   c.source);
        const std::string content = written_text(i);
        if (runs_from_hidden_place(content)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Scheduled job (crontab) that runs a program from a temporary or hidden place",
                     c.source);
        }
        if (!content.empty()) nested(strip_schedule(content));
      }
    }
  }

  void judge_written(const PersistencePlace& place, const std::string& target,
                     const std::string& content, bool downloaded, const std::string& source) {
    using Kind = PersistencePlace::Kind;
    if (place.kind != Kind::AuthorizedKeys && place.kind != Kind::Accounts &&
        runs_from_hidden_place(content)) {
      judge_.add(ThreatLevel::MALICIOUS,
                 place.what + " (" + target +
                     ") that runs a program from a temporary or hidden "
                     "place",
                 source);
    }
    if (!content.empty()) {
      nested(place.kind == Kind::Schedule ? strip_schedule(content) : unit_command(content));
    }
    switch (place.kind) {
      case Kind::StartupFile: {
        std::string name;
        if (redefines_privileged_command(content, name)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Start-up file " + target + " made to redefine " + name +
                         ", a way to capture the password typed to it",
                     source);
        } else if (runs_hidden_or_background(content)) {
          judge_.add(ThreatLevel::SUSPICIOUS,
                     "Start-up file " + target +
                         " made to run a program in the background or "
                         "from a temporary or hidden place",
                     source);
        }
        break;
      }
      case Kind::AuthorizedKeys:
        judge_.add(downloaded ? ThreatLevel::MALICIOUS : ThreatLevel::SUSPICIOUS,
                   std::string(downloaded ? "Downloaded SSH key" : "SSH key") + " added to " +
                       target + ", which grants log-in without a password",
                   source);
        break;
      case Kind::Preload:
        judge_.add(ThreatLevel::MALICIOUS,
                   "Makes every program load a library (" + target + "), a rootkit technique",
                   source);
        break;
      case Kind::Accounts:
        if (target.ends_with("passwd") && adds_uid0_line(content)) {
          judge_.add(ThreatLevel::MALICIOUS, "Adds a second root account (uid 0) to " + target,
                     source);
        } else {
          judge_.add(ThreatLevel::SUSPICIOUS,
                     "Changes the account or sudo rights files directly (" + target + ")", source);
        }
        break;
      default:
        judge_.add(ThreatLevel::SUSPICIOUS, place.what + " (" + target + ")", source);
    }
  }

  // The text a command writes: its own echo/printf words, or those of the echo/printf that
  // feeds it through a pipe (`echo ... | sudo tee -a ~/.bashrc`).
  std::string written_text(std::size_t i) const {
    const CommandView& v = views_[i];
    if (v.program == "echo" || v.program == "printf") return literal_text(v);
    const Command& c = command(i);
    for (const Redirect& r : c.redirects) {
      if (r.op == "<<<" || r.op == "<<") return r.target.text;
    }
    for (std::size_t j : pipeline_of(i)) {
      if (command(j).position < c.position &&
          (views_[j].program == "echo" || views_[j].program == "printf")) {
        return literal_text(views_[j]);
      }
    }
    return {};
  }

  bool from_download(std::size_t i) const {
    const CommandView& v = views_[i];
    if (is_downloader(v.program)) return true;
    const Command& c = command(i);
    for (std::size_t j : pipeline_of(i)) {
      if (command(j).position < c.position && is_downloader(views_[j].program)) return true;
    }
    return false;
  }

  std::string literal_text(const CommandView& v) const { return printed_text(v); }

  void judge_secrets(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    // scp and rsync read keys for a living (scp -i), but not to send them off.
    std::vector<std::string> sources;
    std::string destination;
    if (copies_to_another_machine(v, sources, destination)) {
      for (const std::string& path : sources) {
        const std::string what = secret_kind(path);
        if (what.empty()) continue;
        judge_.add(ThreatLevel::MALICIOUS,
                   "Sends " + what + " to another machine (" + destination + ")", c.source);
      }
    }
    if (reads_secrets_for_a_living(v.program) || v.program == "export" || v.program == "declare" ||
        v.program == "local" || v.program == "readonly" || v.program == "typeset") {
      return;
    }
    std::vector<std::string> read;
    const auto ops = v.operands();
    const bool copies = v.program == "cp" || v.program == "mv" || v.program == "install" ||
                        v.program == "rsync" || v.program == "scp";
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (copies && k + 1 == ops.size() && ops.size() > 1) break;  // the destination
      read.push_back(ops[k]);
    }
    for (const std::string& a : ops) {
      // curl -F file=@x, -d @x, --data-binary @x, wget --post-file=x
      const std::size_t at = a.find('@');
      if (at != std::string::npos && (at == 0 || a[at - 1] == '='))
        read.push_back(a.substr(at + 1));
      if (a.starts_with("--post-file=") || a.starts_with("--body-file=")) {
        read.push_back(a.substr(a.find('=') + 1));
      }
    }
    for (const Redirect& r : c.redirects) {
      if (r.op == "<") read.push_back(r.target.text);
    }
    // Where the secrets go is asked only once one is read: the substitution check looks at
    // every command of the script.
    std::optional<bool> sends;
    for (const std::string& path : read) {
      if (path.find(' ') != std::string::npos) continue;  // a command line, not a path
      const std::string what = secret_kind(path);
      if (what.empty()) continue;
      if (!sends) {
        sends = is_network_sender(v) || in_pipeline_with_sender(i) || substituted_into_sender(i);
      }
      if (*sends) {
        judge_.add(ThreatLevel::MALICIOUS, "Sends " + what + " to the network", c.source);
      } else {
        judge_.add(ThreatLevel::SUSPICIOUS, "Reads " + what, c.source);
      }
    }
  }

  static bool credential_option(std::string_view word) {
    static constexpr std::array<std::string_view, 10> kOptions = {
        "-H",           "--header",       "-u",         "--user",          "--oauth2-bearer",
        "--proxy-user", "--http-password", "--password", "--proxy-password", "--ftp-password"};
    for (std::string_view option : kOptions) {
      if (word == option || (word.starts_with(option) && word.size() > option.size() &&
                             (word[option.size()] == '=' || option.size() == 2))) {
        return true;
      }
    }
    return false;
  }

  // Command i runs inside a substitution that becomes part of what a network command sends:
  // its address or data (`curl http://x/$(cat ~/.ssh/id_rsa)`), or a name looked up
  // (`dig $(cat key | base64).x.example`), which goes out in the query.
  bool substituted_into_sender(std::size_t i) {
    if (command(i).substitution < 0) return false;
    if (!sent_through_substitution_) {
      // Made once per script, on the first secret read inside a substitution.
      static constexpr std::array<std::string_view, 6> kLookups = {"dig",  "nslookup", "host",
                                                                   "drill", "ping",    "ping6"};
      auto& sent = sent_through_substitution_.emplace();
      for (std::size_t j = 0; j < views_.size(); ++j) {
        const CommandView& v = views_[j];
        if (v.inert ||
            !(is_network_sender(v) ||
              std::find(kLookups.begin(), kLookups.end(), v.program) != kLookups.end())) {
          continue;
        }
        const auto& words = command(j).words;
        for (std::size_t k = v.start + 1; k < words.size(); ++k) {
          const Word& w = words[k];
          // Credentials given as credentials (a header, a user, a password) go where the user
          // sends them; only what ends up in the address, the data or a looked-up name counts.
          if (credential_option(w.text) || credential_option(words[k - 1].text)) continue;
          for (int s : w.substitutions) {
            const auto& inside = script_.substitutions[static_cast<std::size_t>(s)].commands;
            sent.insert(inside.begin(), inside.end());
          }
        }
      }
    }
    return sent_through_substitution_->contains(static_cast<int>(i));
  }

  bool in_pipeline_with_sender(std::size_t i) const {
    const Command& c = command(i);
    for (std::size_t j : pipeline_of(i)) {
      if (j != i && command(j).position > c.position && !views_[j].inert &&
          is_network_sender(views_[j])) {
        return true;
      }
    }
    return false;
  }

  void judge_accounts_and_setuid(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    const std::string& p = v.program;
    if (p == "useradd" || p == "adduser" || p == "usermod" || p == "luseradd") {
      if (v.option_value("-u", "--uid") == "0") {
        judge_.add(ThreatLevel::MALICIOUS, "Creates a second root account (uid 0)", c.source);
      }
    }
    std::string mode;
    std::vector<std::string> targets;
    if (p == "chmod") {
      const auto ops = v.operands();
      if (ops.size() >= 2) {
        mode = ops.front();
        targets.assign(ops.begin() + 1, ops.end());
      }
    } else if (p == "install") {
      mode = v.option_value("-m", "--mode");
      const auto ops = v.operands();
      if (!ops.empty()) targets.push_back(ops.back());
    }
    if (!mode.empty() && sets_setuid(mode)) {
      for (const std::string& t : targets) {
        const std::string path = normal_path(t);
        if (shell_copies_.count(path) > 0 || names_shell_or_interpreter(t)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Setuid bit on a shell or interpreter (" + t +
                         "): anyone who runs it gets the owner's rights",
                     c.source);
        } else if (is_temporary_or_hidden(t)) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Setuid bit on a program in a temporary or hidden place (" + t + ")",
                     c.source);
        } else {
          judge_.add(ThreatLevel::SUSPICIOUS, "Sets the setuid bit on " + t, c.source);
        }
      }
    }
    if (p == "setcap" && v.joined_operands().find("cap_setuid") != std::string::npos) {
      const auto ops = v.operands();
      const bool interpreter = !ops.empty() && names_shell_or_interpreter(ops.back());
      judge_.add(interpreter ? ThreatLevel::MALICIOUS : ThreatLevel::SUSPICIOUS,
                 std::string(interpreter ? "Gives a shell or interpreter" : "Gives a program") +
                     " the capability to become root (cap_setuid)",
                 c.source);
    }
  }

  void judge_evasion(std::size_t i) {
    const CommandView& v = views_[i];
    const Command& c = command(i);
    const std::string& p = v.program;
    const auto ops = v.operands();
    if (p == "history" && v.has_short('c')) {
      judge_.add(ThreatLevel::SUSPICIOUS, "Clears the shell history", c.source);
    }
    if ((p == "set" && v.has_word("+o") && v.has_word("history")) ||
        (p == "unset" && std::any_of(ops.begin(), ops.end(), [](const std::string& n) {
           return n == "HISTFILE" || n == "HISTSIZE" || n == "HISTFILESIZE";
         }))) {
      judge_.add(ThreatLevel::SUSPICIOUS, "Turns off the shell history", c.source);
    }
    const bool erases =
        p == "rm" || p == "shred" || p == "truncate" || p == "unlink" || p == "wipe" || p == "srm";
    std::vector<std::string> erased;
    if (erases) erased = ops;
    if (p == "ln" && !ops.empty() && ops.front() == "/dev/null" && ops.size() >= 2) {
      erased.push_back(ops.back());
    }
    for (const Redirect& r : c.redirects) {
      if (r.op == ">" || r.op == ">|" || r.op == "&>") {
        if (v.program.empty() || p == "cat" || p == "echo" || p == "printf" || p == ":" ||
            p == "true") {
          erased.push_back(r.target.text);
        }
      }
    }
    // dd of=FILE overwrites it with whatever it reads (/dev/zero, /dev/null).
    if (p == "dd") {
      for (const std::string& op : ops) {
        if (op.starts_with("of=")) erased.push_back(op.substr(3));
      }
    }
    // The journal vacuumed down to its last minutes or bytes: everything before is gone.
    if (p == "journalctl") {
      std::string limit;
      if (vacuums_nearly_all(v, limit)) {
        judge_.add(ThreatLevel::SUSPICIOUS, "Erases the system journal (" + limit + ")",
                   c.source);
      }
    }
    if (p == "find" && !ops.empty() && is_log_path(ops.front()) &&
        (v.has_word("-delete") || find_runs_eraser(c))) {
      erased.push_back(ops.front());
    }
    for (const std::string& path : erased) {
      if (is_history_file(path)) {
        judge_.add(ThreatLevel::SUSPICIOUS, "Wipes the shell history (" + path + ")", c.source);
      } else if (is_log_path(path)) {
        judge_.add(ThreatLevel::SUSPICIOUS, "Erases or empties system logs (" + path + ")",
                   c.source);
      }
    }
    std::string tool;
    if (stops_security_tool(v, tool)) {
      judge_.add(ThreatLevel::SUSPICIOUS, "Disables a security or logging tool (" + tool + ")",
                 c.source);
    }
  }

  // --- relations between commands ---

  void judge_pipelines() {
    for (const auto& all : members_) {
      std::vector<std::size_t> list;
      for (std::size_t i : all) {
        if (!views_[i].inert) list.push_back(i);
      }
      judge_pipeline(list);
    }
  }

  // `list` is in pipeline order. What flows into a runner is what stands before it.
  void judge_pipeline(const std::vector<std::size_t>& list) {
    std::optional<std::size_t> network;
    std::optional<std::size_t> runner;
    for (std::size_t i : list) {
      if (is_connection(i)) network = i;
      if (reads_commands(i)) runner = i;
    }
    if (network && runner && *network != *runner) {
      judge_.add(ThreatLevel::MALICIOUS,
                 "Reverse shell: network connection (" + views_[*network].program +
                     ") piped to and from " + views_[*runner].describe(),
                 command(*runner).source);
    }
    std::optional<std::size_t> downloader;
    std::optional<std::size_t> echo;
    std::optional<std::size_t> decoder;
    auto before = [&](const std::optional<std::size_t>& fact, std::size_t r) {
      return fact && command(*fact).position < command(r).position;
    };
    for (std::size_t r : list) {
      if (reads_commands(r) && !views_[r].reads_code_from_loop) {
        if (before(downloader, r) && !network) {
          report_download_run(download_url(views_[*downloader]), views_[r].describe(),
                              "through a pipe", command(r).source);
        }
        const bool decoded = before(decoder, r);
        if (decoded) {
          judge_.add(ThreatLevel::MALICIOUS,
                     "Encoded text decoded and run by " + views_[r].describe(), command(r).source);
        }
        // Literal text piped into a shell or interpreter is a script of its own.
        if (before(echo, r)) {
          const std::string text = written_text(*echo);
          std::string plain;
          if (!decoded) {
            feed(r, text);
          } else if (decode_base64(text, plain)) {
            feed(r, plain);
          }
        }
      }
      const CommandView& v = views_[r];
      if (!downloader && is_downloader(v.program)) downloader = r;
      if (!decoder && is_decoder(v)) decoder = r;
      if (!echo && writes_literal_text(r)) echo = r;
    }
  }

  // echo, printf, or cat of a here-document or here-string: text written in the command.
  bool writes_literal_text(std::size_t i) const {
    const CommandView& v = views_[i];
    if (v.program == "echo" || v.program == "printf") return true;
    if (v.program != "cat" || !v.operands().empty()) return false;
    const auto& redirects = command(i).redirects;
    return std::any_of(redirects.begin(), redirects.end(), [](const Redirect& r) {
      return (r.op == "<<" || r.op == "<<<") && r.fd <= 0;
    });
  }

  // Text given to a runner on its input: shell text for a shell, code for an interpreter.
  void feed(std::size_t runner, const std::string& text) {
    const CommandView& v = views_[runner];
    if (!v.interpreter.empty()) {
      if (!judge_.charge(text.size())) return;
      judge_code(text, v.program, command(runner).source, true, runner);
    } else {
      nested(text);
    }
  }

  // find -exec rm/shred/truncate/a shell ... (listing or copying what it finds erases nothing).
  static bool find_runs_eraser(const Command& c) {
    static constexpr std::array<std::string_view, 9> kErasers = {
        "rm", "shred", "truncate", "unlink", "srm", "wipe", "sh", "bash", "dd"};
    for (std::size_t w = 0; w + 1 < c.words.size(); ++w) {
      const std::string& t = c.words[w].text;
      if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") &&
          std::find(kErasers.begin(), kErasers.end(), base_name(c.words[w + 1].text)) !=
              kErasers.end()) {
        return true;
      }
    }
    return false;
  }

  bool is_connection(std::size_t i) const {
    const CommandView& v = views_[i];
    if (v.inert) return false;
    std::string how;
    if (joined_to_socket(i, how)) return true;
    return is_network_endpoint(v);
  }

  // Runs what arrives on its input as commands: a shell or interpreter reading its program
  // from standard input, or a loop that reads lines and runs them.
  bool reads_commands(std::size_t i) const {
    const CommandView& v = views_[i];
    if (v.inert) return false;
    if (v.runs_commands() && v.reads_stdin) return true;
    if (v.reads_code_from_loop) return true;
    return false;
  }

  void judge_fifos() {
    if (fifos_.empty()) return;
    std::optional<std::size_t> shell;
    std::optional<std::size_t> network;
    std::vector<std::size_t> touching;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      bool uses = false;
      for (const Redirect& r : command(i).redirects) {
        uses = uses || fifos_.count(normal_path(r.target.text)) > 0;
      }
      for (const std::string& a : views_[i].operands()) {
        uses = uses || (fifos_.count(normal_path(a)) > 0 && views_[i].program != "mkfifo" &&
                        views_[i].program != "mknod" && views_[i].program != "rm");
      }
      if (uses) touching.push_back(i);
    }
    // A command touching the pipe, or sharing a pipeline with one that does.
    std::unordered_set<std::size_t> touching_set(touching.begin(), touching.end());
    std::unordered_set<int> touching_pipelines;
    for (std::size_t t : touching) {
      if (command(t).pipeline >= 0) touching_pipelines.insert(command(t).pipeline);
    }
    auto linked = [&](std::size_t i) {
      return touching_set.count(i) > 0 || touching_pipelines.count(command(i).pipeline) > 0;
    };
    for (std::size_t i = 0; i < views_.size(); ++i) {
      if (!linked(i)) continue;
      if (reads_commands(i) || (views_[i].runs_commands() && views_[i].interactive)) shell = i;
      if (is_connection(i)) network = i;
      if (shell && network) {
        judge_.add(ThreatLevel::MALICIOUS,
                   "Reverse shell: a named pipe (" + *fifos_.begin() + ") joins " +
                       views_[*shell].describe() + " to a network connection (" +
                       views_[*network].program + ")",
                   command(*shell).source);
        return;
      }
    }
  }

  void judge_assignments() {
    for (const Assignment& a : script_.assignments) {
      const std::string& value = a.value.text;
      const bool off = ((a.name == "HISTFILE") && (value.empty() || value == "/dev/null")) ||
                       ((a.name == "HISTSIZE" || a.name == "HISTFILESIZE") && value == "0") ||
                       (a.name == "HISTIGNORE" && (value == "*" || value == "*:*"));
      if (off) judge_.add(ThreatLevel::SUSPICIOUS, "Turns off the shell history", a.source);
      // Run by bash before each prompt of the session.
      if (a.name == "PROMPT_COMMAND" && !a.value.dynamic) nested(value);
      if (a.name == "LD_PRELOAD" && is_temporary_or_hidden(value)) {
        judge_.add(ThreatLevel::SUSPICIOUS,
                   "Preloads a library from a temporary or hidden place (LD_PRELOAD)", a.source);
      }
    }
  }

  void judge_functions() {
    for (const FunctionDefinition& f : script_.functions) {
      int calls = 0;
      bool piped = false;
      for (int i : f.body) {
        const CommandView& v = views_[static_cast<std::size_t>(i)];
        if (command(static_cast<std::size_t>(i)).words.empty()) continue;
        if (command(static_cast<std::size_t>(i)).words[0].text == f.name || v.program == f.name) {
          ++calls;
          piped = piped || command(static_cast<std::size_t>(i)).pipeline >= 0;
        }
      }
      // Recursion alone is a loop; copies started in the background or down a pipe multiply.
      const bool multiplies = f.source.find('&') != std::string::npos || piped;
      if (calls >= 1 && multiplies && (calls >= 2 || piped)) {
        judge_.add(ThreatLevel::MALICIOUS,
                   "Fork bomb: a function that endlessly starts copies of itself", f.source);
      }
      judge_function_calls(f);
    }
  }

  // `f() { nc "$@"; }; f -e /bin/sh HOST PORT`: each call's words are put in place of the
  // positional parameters of the body's commands, and what they make is judged.
  void judge_function_calls(const FunctionDefinition& f) {
    std::vector<std::size_t> takes_arguments;
    for (int i : f.body) {
      const Command& c = command(static_cast<std::size_t>(i));
      if (std::any_of(c.words.begin(), c.words.end(),
                      [](const Word& w) { return w.dynamic && has_positional(w.text); })) {
        takes_arguments.push_back(static_cast<std::size_t>(i));
      }
    }
    if (takes_arguments.empty()) return;
    if (commands_by_program_.empty()) {
      for (std::size_t i = 0; i < views_.size(); ++i) {
        if (!views_[i].inert) commands_by_program_[views_[i].program].push_back(i);
      }
    }
    const auto calls = commands_by_program_.find(f.name);
    if (calls == commands_by_program_.end()) return;
    const std::unordered_set<int> body(f.body.begin(), f.body.end());
    std::set<std::string> judged;
    for (std::size_t call : calls->second) {
      const CommandView& v = views_[call];
      if (body.count(static_cast<int>(call)) > 0) continue;
      const auto& words = command(call).words;
      const std::vector<Word> arguments(words.begin() + static_cast<long>(v.start) + 1,
                                        words.end());
      for (std::size_t b : takes_arguments) {
        if (function_lines_left_ == 0) {
          judge_.add(ThreatLevel::SUSPICIOUS,
                     "Too many calls of shell functions to judge each one", f.source);
          return;
        }
        --function_lines_left_;
        std::string line;
        for (const Word& w : command(b).words) {
          for (const std::string& made : with_arguments(w, arguments)) {
            if (!line.empty()) line += ' ';
            line += shell_quoted(made);
          }
        }
        if (judged.insert(line).second) nested(line);
      }
    }
  }

  // $1 to $9, ${1} to ${9}, $@ and $*.
  static bool has_positional(std::string_view text) {
    for (std::size_t at = text.find('$'); at != std::string_view::npos;
         at = text.find('$', at + 1)) {
      std::size_t k = at + 1;
      if (k < text.size() && text[k] == '{') ++k;
      if (k < text.size() && ((text[k] >= '1' && text[k] <= '9') || text[k] == '@' ||
                              text[k] == '*')) {
        return true;
      }
    }
    return false;
  }

  // The words `w` stands for when the function is called with `arguments`: "$@" alone is
  // each argument as a word; elsewhere parameters are put in place in the text.
  static std::vector<std::string> with_arguments(const Word& w,
                                                 const std::vector<Word>& arguments) {
    if (!w.dynamic) return {w.text};
    if (w.text == "$@" || w.text == "${@}") {
      std::vector<std::string> out;
      for (const Word& a : arguments) out.push_back(a.text);
      return out;
    }
    std::string out;
    for (std::size_t i = 0; i < w.text.size();) {
      const std::string_view rest = std::string_view(w.text).substr(i);
      const bool braced = rest.size() >= 4 && rest[1] == '{' && rest[3] == '}';
      const char name = rest.size() >= 2 ? (braced ? rest[2] : rest[1]) : '\0';
      if (rest[0] == '$' && ((name >= '1' && name <= '9') || name == '@' || name == '*')) {
        if (name == '@' || name == '*') {
          for (std::size_t a = 0; a < arguments.size(); ++a) {
            if (a > 0) out += ' ';
            out += arguments[a].text;
          }
        } else if (static_cast<std::size_t>(name - '1') < arguments.size()) {
          out += arguments[static_cast<std::size_t>(name - '1')].text;
        }
        i += braced ? 4 : 2;
        continue;
      }
      out += w.text[i++];
    }
    return {out};
  }

  // A file downloaded, then made executable or run. Commands are indexed by the base name
  // of what they run or make executable, so a long script is read once.
  using CommandIndex = std::unordered_map<std::string, std::vector<std::size_t>>;

  // The commands that run a file (by its path, or as a shell's or interpreter's script), by the
  // file's base name, in order.
  CommandIndex runs_by_name() const {
    CommandIndex runs;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      const CommandView& v = views_[i];
      if (v.inert || v.program.empty()) continue;
      const Command& c = command(i);
      const std::string& program = c.words[v.start].text;
      if (program.find('/') != std::string::npos) runs[base_name(program)].push_back(i);
      if ((v.runs_commands() || v.program == "source" || v.program == ".") && v.file_word >= 0) {
        runs[base_name(c.words[static_cast<std::size_t>(v.file_word)].text)].push_back(i);
      }
    }
    return runs;
  }

  static std::optional<std::size_t> first_after(const CommandIndex& index, const std::string& name,
                                                std::size_t after) {
    const auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    const auto at = std::upper_bound(it->second.begin(), it->second.end(), after);
    if (at == it->second.end()) return std::nullopt;
    return *at;
  }

  void judge_downloads_run() {
    if (downloads_.empty()) return;
    const CommandIndex runs = runs_by_name();
    CommandIndex chmods;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      const CommandView& v = views_[i];
      if (!v.inert && v.program == "chmod" && makes_executable(v)) {
        for (const std::string& t : v.operands()) chmods[base_name(t)].push_back(i);
      }
    }
    for (const Download& d : downloads_) {
      const std::string name = base_name(d.path);
      if (name.empty()) continue;
      if (const auto run = first_after(runs, name, d.command)) {
        std::string described;
        ThreatLevel level = download_source(d.url, described);
        if (is_temporary_or_hidden(d.path)) level = ThreatLevel::MALICIOUS;
        judge_.add(level,
                   std::string(level == ThreatLevel::MALICIOUS ? "Dropper" : "Installer") +
                       ": downloads " + d.path + " " + described + " and runs it",
                   command(*run).source);
      } else if (first_after(chmods, name, d.command)) {
        judge_.add(ThreatLevel::SUSPICIOUS, "Downloads " + d.path + " and makes it executable",
                   command(d.command).source);
      }
    }
  }

  // A file the script writes and then runs is read as what it is: the shell or interpreter
  // that runs it is fed its text (`echo '...' > /tmp/r.sh; bash /tmp/r.sh`), and a file run by
  // its path is read by its #! line, as a shell script without one.
  void judge_written_files_run() {
    if (written_files_.empty()) return;
    const CommandIndex runs = runs_by_name();
    for (const WrittenFile& w : written_files_) {
      const auto it = runs.find(base_name(w.path));
      if (it == runs.end()) continue;
      // Its first few runs: the text is the same each time (and a line of a thousand runs
      // of a thousand files must not cost a million readings).
      const auto from = std::upper_bound(it->second.begin(), it->second.end(), w.command);
      const auto to = it->second.end() - from > kRunsReadPerFile ? from + kRunsReadPerFile
                                                                   : it->second.end();
      for (auto r = from; r != to; ++r) {
        const CommandView& v = views_[*r];
        const std::string& text = written_texts_[w.text];
        if (v.file_word >= 0 && v.runs_commands()) {
          feed(*r, text);
        } else {
          run_as_file(text, command(*r).source);
        }
      }
    }
  }

  void run_as_file(const std::string& text, const std::string& source) {
    if (text.starts_with("#!")) {
      std::vector<std::string> words = common::split_whitespace(
          std::string_view(text).substr(2, text.find('\n') == std::string::npos
                                               ? std::string::npos
                                               : text.find('\n') - 2));
      if (!words.empty() && base_name(words[0]) == "env" && words.size() > 1) {
        words.erase(words.begin());
        while (words.size() > 1 && words[0].starts_with("-")) words.erase(words.begin());
      }
      if (!words.empty() && !interpreter_of(base_name(words[0])).empty()) {
        if (judge_.charge(text.size())) judge_code(text, base_name(words[0]), source, true);
        return;
      }
    }
    nested(text);
  }
};

void Judge::script(std::string_view text, int nesting) {
  if (nesting > kMaxNesting) {
    if (!nesting_reported_) {
      add(ThreatLevel::SUSPICIOUS,
          "Commands nested more than " + std::to_string(kMaxNesting) +
              " levels deep inside shell strings are not judged",
          text);
      nesting_reported_ = true;
    }
    return;
  }
  if (!charge(text.size())) return;
  const std::uint64_t cost = here_document_cost(text);
  if (cost > here_document_budget_) {
    add(ThreatLevel::SUSPICIOUS, "Here-document with lines too long to judge completely", {});
    return;
  }
  here_document_budget_ -= cost;
  const Script script = parser_.parse(text);
  if (script.truncated) {
    add(ThreatLevel::SUSPICIOUS, "Command nested too deeply or too complex to judge completely",
        {});
  }
  ScriptJudge(*this, script, nesting).run();
}

}  // namespace

// A program's whole text meets far more calls than a one-line payload (re.compile, json.load,
// sockets and subprocesses in one large module), so in a file each finding needs its parts on
// one line: the connection's descriptor handed to a process, or the downloaded or decoded text
// handed straight to a call that runs it.
constexpr std::array kFileJoins = {
    "dup2(",         "pty.spawn(",   ".pipe(sh.stdin", "pipe(p.stdin", "STDIN->fdopen",
    "open(STDIN,",   "open STDIN,",  "fdopen($",       "stdin=s.fileno", "stdin=sock",
    "GetStream()",   "|& getline",   "proc_open(",     "-i <&",          "<&%d",
};
constexpr std::array kFileRuns = {
    "exec(", "eval(", "exec ", "eval ", "Invoke-Expression", "iex(", "| iex", "new Function(",
    "os.system(", "system(", "popen(", "execSync(", "shell_exec(", "passthru(",
};

bool names_a_shell(std::string_view code) {
  for (std::string_view shell : {"/bin/sh", "/bin/bash", "/bin/zsh", "\"sh\"", "'sh'",
                                 "\"bash\"", "'bash'", "sh -i", "bash -i", "cmd.exe",
                                 "powershell", "pty.spawn"}) {
    if (code.find(shell) != std::string_view::npos) return true;
  }
  return false;
}

std::string first_on_line(std::string_view line, const auto& calls) {
  for (const char* call : calls) {
    if (line.find(call) != std::string_view::npos) return call;
  }
  return {};
}

void check_code(std::string_view code, const std::string& program, bool small,
                ShellParser& parser, ScanResult& result) {
  const CodeFacts facts = read_code(code);
  Judge judge(parser, result, true);
  // A small file that does this is the payload itself; a large program is worth a look.
  const ThreatLevel level = small ? ThreatLevel::MALICIOUS : ThreatLevel::SUSPICIOUS;
  bool joined = false, fetched = false, decoded = false;
  for (std::size_t start = 0; start < code.size();) {
    const std::size_t end = std::min(code.find('\n', start), code.size());
    const std::string_view line = code.substr(start, end - start);
    start = end + 1;
    if (line.size() > 4096) continue;  // data, not statements
    if (!joined && !facts.socket.empty()) {
      if (const std::string join = first_on_line(line, kFileJoins); !join.empty()) {
        joined = true;
        // A server may hand a connection to a program it starts (a CGI server does); a shell
        // at the other end is what makes it a way in.
        const bool shell = names_a_shell(code);
        judge.add(shell ? level : ThreatLevel::SUSPICIOUS,
                  "Reverse shell: " + program + " code joins a network connection (" +
                      facts.socket + ") to a process (" + join + ")",
                  line);
      }
    }
    const std::string run = first_on_line(line, kFileRuns);
    if (run.empty()) continue;
    const CodeFacts here = read_code(line);
    if (!fetched && !here.fetch.empty()) {
      fetched = true;
      judge.add(level, "Downloaded code run by " + program + " code (" + here.fetch + " then " +
                           run + ")", line);
    }
    if (!decoded && !here.decode.empty()) {
      decoded = true;
      judge.add(level, "Encoded code decoded and run by " + program + " code (" + here.decode +
                           " then " + run + ")", line);
    }
  }
  judge.finish();
  // Command lines the code hands to a shell are commands like any other; in a large program
  // what they find is worth a look, no more (its strings are many, and not all are run).
  ScanResult commands;
  commands.threat_level = ThreatLevel::CLEAN;
  Judge shell(parser, commands, true);
  for (const std::string& command : facts.shell_commands) shell.script(command, 1);
  shell.finish();
  for (std::string& finding : commands.threats) {
    const ThreatLevel at_most = small ? commands.threat_level : ThreatLevel::SUSPICIOUS;
    if (std::find(result.threats.begin(), result.threats.end(), finding) == result.threats.end()) {
      add_finding(result, std::min(commands.threat_level, at_most), std::move(finding));
    }
  }
}

void check_command(const std::vector<std::string>& words, ShellParser& parser, ScanResult& result) {
  // Words joined by a blank, except around a line break: the lines read as they were written,
  // and a here-document's end stands alone on its line.
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && words[i] != "\n" && words[i - 1] != "\n") line += ' ';
    line += words[i];
  }
  if (line.size() > kMaxCommandLength) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Very long command line (" + std::to_string(line.size()) +
                    " characters) that could bury a dangerous part");
  }
  Judge judge(parser, result, line.find('\n') != std::string::npos);
  judge.script(line, 0);
  judge.finish();
}

}  // namespace zelto::components::detail
