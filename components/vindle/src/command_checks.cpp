// Command-line findings: a table of shapes, each a PCRE2 search over the whole command line.
//
// The words are joined with single spaces, so a shape that spans words ("curl ... | sh") is
// one search. Shapes stop at command separators (; & | newline) where a flag and its target
// must belong to the same command. Everyday commands must not match: each shape needs the
// dangerous target or combination, not just the program name.
#include <array>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "pattern.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::detail {

namespace {

// Start of a command word (not part of the match): beginning of text, or after a separator, an
// opening bracket or quote, or a path prefix such as /bin/.
#define CMD_START R"((?:^|(?<=[\s;&|(`'"/\\])))"
// Optional privilege prefix before a command.
#define PRIV R"((?:(?:sudo|doas)\s+(?:-\S+\s+)*)?)"
// The rest of one command (no separator). Every span is bounded so that a long line of
// repeated words costs linear time, not quadratic.
#define SAME_CMD R"([^;&|\n]{0,512})"
// Top-level system folders whose loss breaks the machine.
#define SYSTEM_DIRS \
  R"((?:bin|boot|dev|etc|home|lib|lib32|lib64|opt|proc|root|sbin|srv|sys|usr|var))"
// A target ends at white space, a separator, a quote, a bracket or the end.
#define TARGET_END R"((?=$|[\s;&|'")`]))"
// Shells and interpreters that run what they read.
#define SHELL R"((?:\S{0,256}/)?(?:ba|da|z|k|c|tc|fi|a)?sh\b)"
#define INTERPRETER_STDIN \
  R"((?:\S{0,256}/)?(?:python[0-9.]*|perl|ruby|node|nodejs|php|lua|Rscript)(?:\s+-)?\s*(?:$|[;&|)]))"

#define SECURITY_TOOLS                                                                       \
  R"((?:apparmor|auditd|firewalld|ufw|fail2ban|clamav-daemon|clamav-freshclam|clamd|ossec|)" \
  R"(wazuh-agent|osqueryd|falcon-sensor|sysmon|selinux|aide|rkhunter)\b)"

struct Rule {
  ThreatLevel level;
  const char* expression;
  bool caseless;
  const char* finding;
};

// clang-format off
constexpr std::array kRules = {
    // --- destructive and remote-execution shapes ---
    Rule{ThreatLevel::MALICIOUS,
         CMD_START PRIV R"(rm\s)"
         R"((?=(?:)" SAME_CMD R"(\s)?(?:-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)(?:\s|$)))"
         R"((?:)" SAME_CMD R"(\s)?["']?(?:/\*?|/)" SYSTEM_DIRS R"(/?\*?|~/?\*?|\$\{?HOME\}?/?\*?)["']?)" TARGET_END,
         false, "Recursive delete of the root, home or a system folder"},
    Rule{ThreatLevel::MALICIOUS,
         CMD_START PRIV R"(find\s+["']?(?:/|/)" SYSTEM_DIRS R"(/?|~/?|\$\{?HOME\}?/?)["']?\s)" SAME_CMD
         R"((?:-delete\b|-exec\s+(?:\S{0,256}/)?(?:rm|shred)\s))",
         false, "Deletes every file found under the root, home or a system folder (find)"},
    Rule{ThreatLevel::MALICIOUS, R"(--no-preserve-root\b)", false,
         "Delete that disables the protection of the root folder (--no-preserve-root)"},
    Rule{ThreatLevel::MALICIOUS,
         R"(\b(?:curl|wget|fetch|aria2c)\b[^;&\n]{0,1024}\|\s*)" PRIV R"((?:env\s+)?(?:)" SHELL "|" INTERPRETER_STDIN ")",
         false, "Download piped straight into a shell or interpreter"},
    Rule{ThreatLevel::MALICIOUS,
         R"(\b(?:(?:ba|da|z|k)?sh|python[0-9.]*|perl|ruby)\b[^;\n]{0,1024}(?:<\(|\$\(|`)\s*(?:curl|wget)\b)",
         false, "Shell runs the output of a download"},
    Rule{ThreatLevel::MALICIOUS, R"(/dev/(?:tcp|udp)/)", false,
         "Reverse shell: connection through /dev/tcp or /dev/udp"},
    Rule{ThreatLevel::MALICIOUS,
         CMD_START R"((?:nc|ncat|netcat|nc\.traditional|nc\.openbsd)\s(?:)" SAME_CMD
         R"(\s)?-(?:[a-zA-Z]*[ec]|-exec|-sh-exec|-lua-exec)(?:\s|$))",
         false, "Reverse shell: netcat runs a program for the remote side (nc -e)"},
    Rule{ThreatLevel::MALICIOUS, R"(\bsocat\b)" SAME_CMD R"(\b(?:exec|system):)", true,
         "Reverse shell: socat runs a program for the remote side"},
    Rule{ThreatLevel::MALICIOUS, R"(\bmkfifo\b[^\n]{0,1024}\|\s*(?:nc|ncat|netcat|telnet)\b)", false,
         "Reverse shell: named pipe wired to a network connection"},
    Rule{ThreatLevel::MALICIOUS,
         R"(\bbase64\s+(?:-\w+\s+)*(?:-d|-D|--decode)\b[^;&\n]{0,1024}\|\s*)" PRIV R"((?:)" SHELL "|" INTERPRETER_STDIN ")",
         false, "Base64-encoded text decoded and run by a shell"},
    Rule{ThreatLevel::MALICIOUS,
         R"(\b(?:(?:ba|da|z|k)?sh|eval)\b[^;\n]{0,1024}(?:\$\(|`)[^)`]{0,1024}\bbase64\s+)"
         R"((?:-\w+\s+)*(?:-d|-D|--decode)\b)",
         false, "Base64-encoded text decoded and run by a shell"},
    Rule{ThreatLevel::MALICIOUS,
         R"(\b(?:exec|eval)\s*\(\s*(?:__import__\(\s*['"]base64['"]\s*\)|base64)\s*\.\s*b64decode)",
         false, "Base64-encoded code decoded and run by an interpreter"},
    Rule{ThreatLevel::MALICIOUS, R"(([\w:.]{1,20})\s*\(\s*\)\s*\{\s*\1\s*\|\s*\1\s*&)", false,
         "Fork bomb: a function that endlessly starts copies of itself"},
    Rule{ThreatLevel::MALICIOUS,
         CMD_START PRIV R"(mkfs(?:\.\w+)?\s)" SAME_CMD R"(/dev/)", false,
         "Formats a disk device (mkfs)"},
    Rule{ThreatLevel::MALICIOUS,
         CMD_START PRIV R"(dd\s)" SAME_CMD R"(\bof=["']?/dev/(?!null\b|zero\b|stdout\b|stderr\b|fd/|tty\b|shm/))",
         false, "Writes raw data onto a device (dd of=/dev/...)"},
    Rule{ThreatLevel::MALICIOUS,
         R"(>\s*["']?/dev/(?:sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme\d|mmcblk\d|md\d|dm-\d|disk/))",
         false, "Overwrites a disk device"},
    Rule{ThreatLevel::MALICIOUS,
         CMD_START PRIV R"(chmod\s)"
         R"((?=(?:)" SAME_CMD R"(\s)?(?:-[a-zA-Z]*R[a-zA-Z]*|--recursive)(?:\s|$)))"
         R"((?=(?:)" SAME_CMD R"(\s)?(?:0?777|a\+rwx|ugo\+rwx|o\+w)(?:\s|$)))"
         R"((?:)" SAME_CMD R"(\s)?["']?(?:/|/)" SYSTEM_DIRS R"(/?)["']?)" TARGET_END,
         false, "Makes a system folder writable by everyone (chmod -R 777)"},

    // --- risky shapes ---
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\b(?:curl|wget)\b[^\n]{0,1024}\bchmod\s+(?:-\w+\s+)*(?:[ugoa]*\+[rw]*x|0?[0-7]?[1357][0-7]{0,2})\s)",
         false, "Downloads a file and makes it executable"},
    Rule{ThreatLevel::SUSPICIOUS, R"(/etc/g?shadow\b)", false,
         "Reads the password hash file /etc/shadow"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\.ssh/(?:id_(?:rsa|dsa|ecdsa|ed25519)(?:_sk)?(?!\.pub)\b|identity\b|\*)|\.ssh/?)" TARGET_END,
         false, "Touches private SSH keys"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(Login Data|Web Data|logins\.json|key[34]\.db|cookies\.sqlite|/Cookies\b|\.mozilla/firefox|)"
         R"(\.config/(?:google-chrome|chromium|BraveSoftware|microsoft-edge)|Keychains/|login\.keychain)",
         true, "Reads a browser's saved passwords or cookies"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\.aws/credentials|\.netrc\b|\.docker/config\.json|\.kube/config|\.git-credentials|)"
         R"(\.password-store|\.gnupg/|gcloud/credentials|\.pgpass)",
         false, "Reads stored credentials or secret keys"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\bcurl\b)" SAME_CMD R"(\s(?:(?:-F|--form)\s*["']?[^\s=]+=["']?@|)"
         R"((?:-d|--data|--data-binary|--data-urlencode)\s*["']?@|(?:-T|--upload-file)\s))",
         false, "Uploads a local file to a server (curl)"},
    Rule{ThreatLevel::SUSPICIOUS, R"(\bwget\b)" SAME_CMD R"(\s--(?:post-file|body-file)\b)", false,
         "Uploads a local file to a server (wget)"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"((?:^|[;&|(`]\s*|\$\(\s*|\b(?:exec|env|xargs|nohup)\s+)\K(?:\S{0,256}/)?(?:sudo|su|doas|pkexec)(?:\s|$))",
         false,
         "Runs with administrator rights (sudo/su)"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\bunset\s+HIST|\bHIST(?:FILE|SIZE|FILESIZE)=(?:/dev/null|0|["']{2})(?:\s|$)|)"
         R"(\bset\s+\+o\s+history\b|\bhistory\s+-[cw]\b|\bshred\b[^;&|\n]{0,512}_history\b|)"
         R"(\bln\s+-sf?\s+/dev/null\s+\S*_history\b)",
         false, "Disables or wipes the shell history"},
    Rule{ThreatLevel::SUSPICIOUS,
         R"(\bsystemctl\s+(?:[^\s;&|]+\s+){0,6}?(?:stop|disable|mask|kill)\s+(?:[^\s;&|]+\s+){0,6}?)" SECURITY_TOOLS
         R"(|\bservice\s+)" SECURITY_TOOLS R"(\s+stop\b|\bsetenforce\s+0\b|)"
         R"(\bufw\s+disable\b|\biptables\s+-F\b|\bauditctl\s+-e\s*0\b|\baa-teardown\b)",
         false, "Disables a security tool (firewall, audit or mandatory access control)"},
};
// clang-format on

// Command lines longer than this are a finding of their own: nobody types them, and they are
// a way to bury a shape among padding (every shape is still searched).
constexpr std::size_t kMaxCommandLength = 65536;

// Longest piece of the command quoted in a finding, in code points.
constexpr std::size_t kShownLength = 80;

struct CompiledRule {
  const Rule* rule;
  Pattern pattern;
};

const std::vector<CompiledRule>& compiled_rules() {
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> out;
    out.reserve(kRules.size());
    for (const Rule& rule : kRules) out.push_back({&rule, Pattern(rule.expression, rule.caseless)});
    return out;
  }();
  return rules;
}

}  // namespace

void check_command(const std::vector<std::string>& words, ScanResult& result) {
  std::string line = common::join(words, " ");
  // The shell's field separator spelled out ("rm${IFS}-rf${IFS}/") is a space in disguise.
  for (std::string_view ifs : {"${IFS}", "$IFS"}) {
    for (std::size_t at = line.find(ifs); at != std::string::npos; at = line.find(ifs, at + 1)) {
      line.replace(at, ifs.size(), " ");
    }
  }
  if (line.size() > kMaxCommandLength) {
    add_finding(result, ThreatLevel::SUSPICIOUS,
                "Very long command line (" + std::to_string(line.size()) +
                    " characters) that could bury a dangerous part");
  }
  for (const CompiledRule& compiled : compiled_rules()) {
    std::string match;
    if (compiled.pattern.search(line, match)) {
      std::string shown = common::trim(match);
      if (common::utf8_length(shown) > kShownLength) {
        shown = common::utf8_prefix(shown, kShownLength) + "...";
      }
      add_finding(result, compiled.rule->level,
                  std::string(compiled.rule->finding) + ": " + common::sanitize_utf8(shown));
    }
  }
}

}  // namespace zelto::components::detail
