// A saved policy turned into an evaluator policy, so that everything that judges (a
// supervised run, `zelto policy eval NAME`, `zelto policy show NAME`) judges by the same
// rules with the same meaning. Pure functions (the home directory is read for "~"); thread-safe.
//
// What the saved rules mean:
// - net_connect: a pattern is a host, which allows or denies itself and its subdomains
//   (compared on the canonical host, normalise.hpp); "*.d" means the subdomains of d only;
//   "*" means every host; several may be joined with "|". Each rule applies to connections
//   and to name lookups (net_connect and net_dns events).
// - file_write (and file_read, file_delete): a pattern is a folder, which covers itself and
//   everything below it, after "~" is expanded and the path normalised; a bare folder word
//   ("Downloads") is a folder in the home directory, "tmp" is /tmp; "*.ext" is any file with
//   that extension, "folder/*.ext" such files below the folder (the extension in any case);
//   "*" is every path. A file_write rule whose text reads "Write .csv, .json to ..." (as the
//   plain-words parser writes it) covers only files of those types in its folders.
// - process_exec: a pattern is a program: a bare name ("curl", "python*") is that program
//   wherever it lies; a path is a program file, or a folder covering every program beneath it
//   (as for files); "*" is every program.
// - privilege_escalation: a pattern is a system call's name ("setuid", "unshare"); "*" is
//   every privilege call.
// - ALLOW and DENY (and KILL, QUARANTINE) count in the authored order; the first match wins.
//   In a category that has an ALLOW rule, anything no rule names is denied; in one with only
//   DENY rules, it is allowed. Categories the policy does not mention are not judged (the
//   default verdict is ALLOW), except that a host that is not a valid name is never allowed.
// - general: not judged (the author named nothing specific).
// - violation: the run is frozen at a violation and the operator asked; a policy without
//   this rule only reports violations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto/policy/model.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::policy {

// What a supervised run does when the policy is violated.
enum class OnViolation { REPORT, FREEZE };
std::string_view to_string(OnViolation on_violation);
// "report" or "freeze"; zelto::ValueError for anything else.
OnViolation on_violation_from_text(std::string_view text);

struct CompiledPolicy {
  Policy policy;
  OnViolation on_violation = OnViolation::REPORT;
  bool judges_network = false;  // some rule names hosts
  // Where an enclosed agent may write, create, rename and delete at all, as absolute folders:
  // those of the file_write and file_delete ALLOW rules (a rule for a file type counts as the
  // folder it names). None when the policy does not limit writes (no file_write ALLOW rule, or
  // an ALLOW rule for every path or a file type anywhere).
  std::optional<std::vector<std::string>> write_folders;
  // The file_write rules say exactly "anything beneath write_folders": each is an ALLOW of
  // whole folders or files (no file type, no wildcard, no other verdict), and every folder a
  // file_delete ALLOW rule adds lies beneath one of them. The folders alone then hold the
  // writing rule, and a kernel envelope of those folders refuses and allows as the policy does.
  bool write_folders_exact = false;
  // The absolute folders and program files that process_exec ALLOW rules name ("/" for "*").
  std::vector<std::string> exec_folders;
  // The absolute folders and files that file_read rules refuse by name (no wildcard): an
  // enclosed agent finds them covered (an empty folder, an empty file). Reading is not watched
  // call by call, so a refusal by a mask, or an allow list of reads, cannot be held in a run
  // (a warning says so).
  std::vector<std::string> unreadable_paths;
  // What of the file_read rules a run cannot hold, in plain words (also among the warnings);
  // empty when it holds them all.
  std::string reading_not_held;
  // Plain-language notes for the author (a policy that checks nothing, network not checked).
  std::vector<std::string> warnings;
};

// Raises zelto::ValueError "SOURCE:LINE: reason" for a rule whose action, category or pattern
// cannot be understood (an unknown action, a host pattern that is not a host name).
CompiledPolicy compile_saved_policy(const SavedPolicy& saved);

// load_saved_policy followed by compile_saved_policy (the errors of both).
CompiledPolicy load_compiled_policy(const std::string& name);

}  // namespace zelto::policy
