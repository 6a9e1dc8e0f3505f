/*
 * Computes fingerprints for policy texts, prepares a saved policy for sending, and stores policy
 * texts fetched under a shared key. A fingerprint is the hash of the compiled policy, so a text
 * that does not parse or compile throws instead of yielding one. A fetched text must name itself
 * so that its safe file name equals the key it was shared under; `shared_name` enforces this, so
 * one shared entry cannot be written over a differently named local policy. `keep_fetched_policy`
 * compares the text byte for byte with any local file before deciding to keep it, conflict or
 * write.
 */
#include "zelto/policy/policy_sharing.hpp"

#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::policy {

// The name is used only when the text holds no usable name of its own.
std::string policy_text_fingerprint(const std::string& text, const std::string& name) {
  return compile_saved_policy(parse_saved_policy(text, name, "<colony>")).policy.get_policy_hash();
}

namespace {

// The name a fetched policy's text gives, refused when it is not the one it was shared under.
std::string shared_name(const SavedPolicy& policy, const std::string& key) {
  // Example: a text shared as "web_scrape" that names itself "Web Scrape" maps to "Web_Scrape" and
  // is refused, while "web scrape" maps to "web_scrape" and passes.
  if (safe_policy_name(policy.name) != key) {
    throw ValueError("the policy shared as " + key + " names itself '" + policy.name +
                     "'; it would be saved as another policy");
  }
  return policy.name;
}

}  // namespace

std::string shared_policy_fingerprint(const std::string& text, const std::string& key) {
  const SavedPolicy policy = parse_saved_policy(text, key, "<colony>");
  // Called only for its check; the returned name is not needed here.
  shared_name(policy, key);
  return compile_saved_policy(policy).policy.get_policy_hash();
}

OutgoingPolicy outgoing_policy(const std::string& name) {
  const SavedPolicy saved = load_saved_policy(name);
  OutgoingPolicy out;
  out.name = saved.name;
  out.key = safe_policy_name(saved.name);
  // The bytes on disk are sent as they are, not re-rendered, so the fingerprint matches what the
  // receiver gets; `load_saved_policy` has already thrown if the file is missing or broken.
  out.text = common::read_file(policy_file_path(name), MAX_POLICY_FILE_BYTES);
  out.fingerprint = policy_text_fingerprint(out.text, saved.name);
  return out;
}

KeptPolicy keep_fetched_policy(const std::string& key, const std::string& text, bool replace) {
  KeptPolicy kept;
  kept.name = shared_name(parse_saved_policy(text, key, "<colony>"), key);
  kept.path = policy_file_path(kept.name);
  // No local file skips both checks and goes straight to writing.
  if (const auto local = common::read_file_if_exists(kept.path, MAX_POLICY_FILE_BYTES)) {
    // Identical bytes: nothing is written and no fingerprint is computed.
    if (*local == text) {
      kept.outcome = KeepOutcome::UNCHANGED;
      return kept;
    }
    if (!replace) {
      kept.outcome = KeepOutcome::CONFLICT;
      // Preset so that a local file that no longer parses or compiles (an `Error`, caught below)
      // still yields a value for the caller.
      kept.local_fingerprint = "unreadable";
      try {
        kept.local_fingerprint = policy_text_fingerprint(*local, kept.name);
      } catch (const Error&) {
      }
      return kept;
    }
  }
  // The directory is created only when a write is about to happen, and the file gets mode 0600.
  common::make_private_dirs(common::zelto_policies_dir());
  common::write_file_atomically(kept.path, text, 0600);
  kept.outcome = KeepOutcome::SAVED;
  return kept;
}

}  // namespace zelto::policy
