// Saved policies as a colony carries them: what a push sends (the saved file's text under its
// shareable name, with the fingerprint of the rules it compiles to) and how a fetched one is
// kept (compared with the local file of that name, written atomically, never replacing a
// different local policy unless the caller says so). The network side belongs to the colony
// client; the launcher's `policy push|pull` and the console's Builder both come through here, so
// the two cannot drift apart.
//
// No shared state; the file operations take no locks (a file is never left half-written).
#pragma once

#include <filesystem>
#include <string>

namespace zelto::policy {

// The fingerprint a shared policy travels with: that of its compiled rules, so two files that
// differ only in comments or layout share it and any change of meaning does not. Raises
// zelto::ValueError (source and line) for text that is not a usable policy.
std::string policy_text_fingerprint(const std::string& text, const std::string& name);

// The same for a policy fetched from the colony under `key`. Its text must name the policy the
// key stands for (safe_policy_name of the text's name is `key`, as a push makes it): otherwise
// fetching one policy would save another under a different name. zelto::ValueError when it
// does not, or when the text is not a usable policy.
std::string shared_policy_fingerprint(const std::string& text, const std::string& key);

// A saved policy ready to be published.
struct OutgoingPolicy {
  std::string name;         // the policy's own name
  std::string key;          // its name in the colony: safe_policy_name(name)
  std::string text;         // the saved file, byte for byte
  std::string fingerprint;  // policy_text_fingerprint(text)
};

// The saved policy called `name` as it would be published. zelto::LookupError when there is
// none, zelto::FileError when it cannot be read, zelto::ValueError when it does not compile.
OutgoingPolicy outgoing_policy(const std::string& name);

enum class KeepOutcome {
  SAVED,      // written (new, or replacing a different local policy when asked to)
  UNCHANGED,  // the local file already holds exactly this text
  CONFLICT,   // a different local policy has that name; nothing was written
};

struct KeptPolicy {
  KeepOutcome outcome = KeepOutcome::SAVED;
  std::string name;               // the policy's name as its text gives it
  std::filesystem::path path;     // its saved file
  std::string local_fingerprint;  // CONFLICT only: the local file's ("unreadable" if it has none)
};

// Keeps a fetched policy's text (its fingerprint already checked) beside the saved policies,
// under the name its text gives (`key` when it names none). A different local policy of that
// name is replaced only when `replace` is true. zelto::ValueError for text that is not a
// policy or names another policy than `key`, zelto::FileError when the file cannot be written.
KeptPolicy keep_fetched_policy(const std::string& key, const std::string& text, bool replace);

}  // namespace zelto::policy
