// Signatures the colony shared with this shield, kept where the threat memory reads them.
//
// A shared signature that blocks is written into the signatures file (~/.zelto/threats.json) as
// an ordinary signature object with one more key, "colony", that the threat memory ignores:
//
//   {"threat_label": "Killed task: code_execution", "sha256": "...", "ssdeep": "...",
//    "threat_type": "runtime_kill", "severity": 0.8,
//    "colony": {"message_id": "...", "node": "zelto_...", "weight": 0.5, "received_at": ...}}
//
// so every database made afterwards (a task run, a console upload) uses it at once, and the
// file still reads as before for any older reader. The user's own entries are left exactly as
// they are; a file in the label-keyed object form gets the shared ones under "colony:<id>".
// Shared signatures that must not block (sent by a node below the acceptance weight, or with no
// content to match) are kept in a separate hints file of the same form.
//
// Functions are safe to call from several processes at once: changes are made under a lock
// file beside the signatures file and written atomically.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto/components/tamsik.hpp"

namespace zelto::components {

struct SharedSignature {
  ThreatSignature signature;  // sha256 and ssdeep may both be empty for a hint
  std::string message_id;
  std::string origin_node;
  double weight = 0.0;
  double received_at = 0.0;
  bool blocking = false;  // in the signatures file (true) or the hints file
};

struct SharedSignatureChanges {
  std::vector<SharedSignature> add;
  // Message ids to forget from both files.
  std::vector<std::string> withdraw;
  // Nodes whose signatures now block (true) or become hints (false).
  std::vector<std::pair<std::string, bool>> node_blocking;
};

struct SharedSignatureUpdate {
  std::size_t added = 0;     // new signatures kept (blocking or hint)
  std::size_t repeated = 0;  // already held: left as they were
  std::size_t withdrawn = 0;
  std::size_t moved = 0;    // between blocking and hint
  std::size_t evicted = 0;  // oldest shared signatures dropped to stay within the bound
};

// Shared signatures kept per file; past this the oldest shared ones are dropped (the user's own
// entries never are), keeping the signatures file well within what the threat memory reads.
inline constexpr std::size_t kMaxSharedSignatures = 20000;

// Applies `changes`. A signature whose hashes the threat memory would refuse, or that has none,
// is kept as a hint. Throws zelto::FileError when a file cannot be read or written, and
// zelto::ValueError when the signatures file exists but is not a JSON list or object (it is
// never overwritten then: the user's file is fixed by hand, and the changes come again).
SharedSignatureUpdate apply_shared_signatures(const std::string& signatures_path,
                                              const std::string& hints_path,
                                              const SharedSignatureChanges& changes,
                                              std::size_t max_shared = kMaxSharedSignatures);

// The shared signatures held in one file (signatures or hints), oldest first.
std::vector<SharedSignature> read_shared_signatures(const std::string& path, bool blocking);

// The node that sent shared signature `message_id`, from either file.
std::optional<std::string> shared_signature_origin(const std::string& signatures_path,
                                                   const std::string& hints_path,
                                                   const std::string& message_id);

}  // namespace zelto::components
