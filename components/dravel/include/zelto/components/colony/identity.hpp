// A shield's colony identity and the signed form of every message it sends.
//
// Each shield holds one Ed25519 key pair, made on first join and kept in ~/.zelto/colony/node.key
// (0600). Its node id is derived from the public key ("zelto_" + the first 16 hex digits of
// the key's SHA-256), so a node id cannot be claimed by another key.
//
// A signed message is one line of text:
//
//   zelto1 <signature, base64> <JSON object>
//
// where the signature covers exactly the bytes of the JSON object, which holds
// {"kind", "node", "key" (64 hex digits), "id", "sent_at", "body"}. Any change to any byte of
// the object breaks the signature; a message is accepted only when the signature is valid, the
// node id matches the key and the key is one the colony trusts.
//
// NodeIdentity is immutable after construction and safe to share between threads; open_message
// is a pure function.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::components::colony {

class NodeIdentity {
 public:
  // Loads the key at `key_path`, or makes one (the file is created 0600, its folder 0700) when
  // none exists. Throws zelto::FileError when the file cannot be read or written,
  // zelto::ValueError when it does not hold an Ed25519 private key or is readable by others.
  static NodeIdentity load_or_create(const std::string& key_path);
  // Loads an existing key; nothing when the file does not exist. Same errors as above.
  static std::optional<NodeIdentity> load(const std::string& key_path);
  // A key pair kept in memory only (simulated nodes, tests).
  static NodeIdentity generate();

  const std::string& node_id() const { return node_id_; }
  const std::string& public_key_hex() const { return public_hex_; }

  // Ed25519 signature of `data` (64 bytes).
  std::string sign(std::string_view data) const;

 private:
  struct Key;
  explicit NodeIdentity(std::shared_ptr<const Key> key);
  std::shared_ptr<const Key> key_;
  std::string public_hex_;
  std::string node_id_;
};

// The node id a public key (64 hex digits) stands for.
std::string node_id_for_key(const std::string& public_key_hex);

// True for 64 lower- or upper-case hexadecimal digits.
bool is_public_key_hex(std::string_view text);

// Largest signed message accepted, in bytes.
inline constexpr std::size_t kMaxMessageBytes = 256 * 1024;

// Builds and signs the line for one message of `kind` with `body`; `id` names the message
// (JetStream removes repeats of the same id).
std::string seal_message(const NodeIdentity& identity, const std::string& kind,
                         const std::string& id, const nlohmann::json& body, double sent_at);

// Why a message was refused.
enum class Refusal {
  MALFORMED,      // not a signed line, not JSON, a field missing or of the wrong type, too large
  BAD_SIGNATURE,  // the signature does not verify (forged, or any byte changed)
  UNTRUSTED_KEY,  // a valid signature by a key the colony does not trust
};
std::string to_text(Refusal refusal);

struct OpenedMessage {
  std::string kind;
  std::string node;
  std::string key;  // 64 lower-case hex digits
  std::string id;
  double sent_at = 0.0;
  nlohmann::json body;
};

// Decides whether a key is trusted; called only for correctly signed messages.
using TrustCheck = std::function<bool(const std::string& public_key_hex)>;

// Checks and parses one line: the outcome is the message or why it was refused. The signature
// is checked before trust, so a forged message is a BAD_SIGNATURE whatever key it names.
struct OpenResult {
  std::optional<OpenedMessage> message;
  Refusal refusal = Refusal::MALFORMED;
  std::string detail;
};
OpenResult open_message(std::string_view line, const TrustCheck& trusted);
// The same checks except trust (never UNTRUSTED_KEY): thread-safe, so a receiver can check a
// batch on several cores and ask about trust afterwards.
OpenResult open_signed_message(std::string_view line);

}  // namespace zelto::components::colony
