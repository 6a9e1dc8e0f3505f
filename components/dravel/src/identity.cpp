// Ed25519 node keys (OpenSSL) and the signed message line.
#include "zelto/components/colony/identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <list>
#include <unordered_map>

#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/file_lock.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/text.hpp"

namespace zelto::components::colony {

namespace {

// Every sealed line is this tag, the base64 signature, one space and the JSON text, as in "zelto1
// <sig> {...}". open_signed_message splits the line on the first space after the tag.
constexpr std::string_view kPrefix = "zelto1 ";
// Ed25519 signatures are 64 bytes and raw public keys 32 bytes, so the hex form of a key is 64
// digits.
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;
// A message id must be 1 to 128 bytes long to pass open_signed_message.
constexpr std::size_t kMaxIdLength = 128;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Returns everything before the last slash, or "." when there is no slash: "keys/node.pem" gives
// "keys" and "node.pem" gives ".".
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Exports the raw public key and renders it as hex; any size other than 32 bytes is treated as a
// failure.
std::string raw_public_key(EVP_PKEY* key) {
  unsigned char raw[kPublicKeyBytes];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != kPublicKeyBytes) {
    throw Error("cannot read the node's public key");
  }
  return common::to_hex(raw, size);
}

// Parses PEM text that was already read, and uses path only in messages. A readable key of another
// type, such as RSA, is refused with a ValueError instead of being used.
PKey parse_private_pem(const std::string& pem, const std::string& path) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw Error("out of memory reading " + path);
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    throw ValueError(path + " does not hold an Ed25519 private key");
  }
  return key;
}

// Writes the key with no cipher or passphrase into a memory BIO, then copies the bytes out before
// the BIO is freed, because data points into the BIO's own buffer.
std::string private_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw Error("cannot encode the node key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

PKey new_key() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw Error("cannot make an Ed25519 key");
  return key;
}

// Maps one hex digit to 0..15 and folds case, so 'B' gives 'b' - 'a' + 10 = 11. Other characters
// give meaningless values, and its only use here follows the is_public_key_hex check.
unsigned char hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Public keys seen recently, so a busy receiver does not rebuild one per message. Per thread,
// so no lock is needed; bounded.
EVP_PKEY* cached_public_key(const std::string& hex) {
  // The map owns the keys and the list records insertion order. A hit does not move its entry, so
  // eviction is first-in first-out, not least-recently-used.
  struct Cache {
    std::unordered_map<std::string, PKey> keys;
    std::list<std::string> order;
  };
  thread_local Cache cache;
  // Expects 64 lower-case hex digits, which open_signed_message lowercases and checks first.
  if (auto it = cache.keys.find(hex); it != cache.keys.end()) return it->second.get();
  unsigned char raw[kPublicKeyBytes];
  for (std::size_t i = 0; i < kPublicKeyBytes; ++i) {
    // Each byte is built from two digits, high nibble first: "ab" gives 10 << 4 | 11 = 171.
    raw[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw), &EVP_PKEY_free);
  // A key that OpenSSL refuses is not cached, so the same hex is rebuilt and refused again on each
  // message.
  if (!key) return nullptr;
  // At 1024 entries the oldest entry is dropped and its key freed. A pointer returned earlier
  // therefore stays valid only until 1024 newer keys arrive on this thread, and
  // open_signed_message uses it at once.
  if (cache.order.size() >= 1024) {
    cache.keys.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.order.push_back(hex);
  return cache.keys.emplace(hex, std::move(key)).first->second.get();
}

// Ed25519 signs the data itself, so the one-shot DigestVerify runs with no digest name. Any
// failure, including a context that cannot be set up, returns false instead of throwing.
bool verify(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

OpenResult refuse(Refusal refusal, std::string detail) {
  OpenResult r;
  r.refusal = refusal;
  r.detail = std::move(detail);
  return r;
}

// Returns the member only when it exists with the wanted type. Asking for number_float accepts any
// JSON number, so an integer sent_at such as 12 passes; every other type must match exactly. The
// pointer points into doc.
const nlohmann::json* field(const nlohmann::json& doc, const char* key,
                            nlohmann::json::value_t type) {
  const auto it = doc.find(key);
  if (it == doc.end()) return nullptr;
  if (type == nlohmann::json::value_t::number_float ? !it->is_number() : it->type() != type) {
    return nullptr;
  }
  return &*it;
}

}  // namespace

struct NodeIdentity::Key {
  PKey pkey{nullptr, &EVP_PKEY_free};
};

// Derives the hex public key and node id once, so the accessors need no OpenSSL calls. Copies of a
// NodeIdentity share the same Key through the shared pointer.
NodeIdentity::NodeIdentity(std::shared_ptr<const Key> key) : key_(std::move(key)) {
  public_hex_ = raw_public_key(key_->pkey.get());
  node_id_ = node_id_for_key(public_hex_);
}

// Returns nullopt when the file is absent, and throws when it exists but does not parse. Any group
// or other permission bit is refused: mode 0640 & 077 gives 040 and throws, while 0600 gives 0 and
// passes. If stat fails, the read decides.
std::optional<NodeIdentity> NodeIdentity::load(const std::string& key_path) {
  struct stat st {};
  if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    throw ValueError(key_path + " is readable by other users; make it private (chmod 600)");
  }
  const std::optional<std::string> pem = common::read_file_if_exists(key_path, 64 * 1024);
  if (!pem) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = parse_private_pem(*pem, key_path);
  return NodeIdentity(std::move(key));
}

// The first load is a fast path without the lock. The folder is made before locking because the
// lock file lives beside the key.
NodeIdentity NodeIdentity::load_or_create(const std::string& key_path) {
  if (auto existing = load(key_path)) return *existing;
  common::make_private_dirs(parent_folder(key_path));
  // Two first joins at once must not make two keys: the second waits and reads the first's.
  common::FileLock lock(key_path + ".lock");
  if (auto existing = load(key_path)) return *existing;
  auto key = std::make_shared<Key>();
  key->pkey = new_key();
  // The key is written atomically with mode 0600, so a reader never sees half a key and the
  // permission check in load passes on the next start.
  common::write_file_atomically(key_path, private_pem(key->pkey.get()), 0600);
  return NodeIdentity(std::move(key));
}

// Makes a key in memory that is never written to disk.
NodeIdentity NodeIdentity::generate() {
  auto key = std::make_shared<Key>();
  key->pkey = new_key();
  return NodeIdentity(std::move(key));
}

// Returns the raw 64-byte signature, not text; seal_message base64-encodes it. Any OpenSSL failure
// throws Error.
std::string NodeIdentity::sign(std::string_view data) const {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
    throw Error("cannot start signing");
  }
  unsigned char signature[kSignatureBytes];
  std::size_t size = sizeof signature;
  if (EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw Error("cannot sign");
  }
  return std::string(reinterpret_cast<const char*>(signature), size);
}

// Lowercases first, so both spellings of one key give the same id. The id is "zelto_" followed by
// the first 16 characters of common::sha256_hex of that text.
std::string node_id_for_key(const std::string& public_key_hex) {
  return "zelto_" + common::sha256_hex(common::ascii_lower(public_key_hex)).substr(0, 16);
}

// Accepts exactly 64 hex digits in either case; a prefix, a space or any other length fails.
bool is_public_key_hex(std::string_view text) {
  if (text.size() != 2 * kPublicKeyBytes) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The fallback covers values outside the three listed enumerators, which a cast can produce.
std::string to_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::MALFORMED:
      return "malformed";
    case Refusal::BAD_SIGNATURE:
      return "bad signature";
    case Refusal::UNTRUSTED_KEY:
      return "untrusted key";
  }
  return "unknown";
}

// The document is serialized once, and those exact bytes are both signed and sent, so the receiver
// verifies what it got without serializing again. node and key come from the identity, matching
// the node id check on receipt.
std::string seal_message(const NodeIdentity& identity, const std::string& kind,
                         const std::string& id, const nlohmann::json& body, double sent_at) {
  nlohmann::json doc = nlohmann::json::object();
  doc["kind"] = kind;
  doc["node"] = identity.node_id();
  doc["key"] = identity.public_key_hex();
  doc["id"] = id;
  doc["sent_at"] = sent_at;
  doc["body"] = body;
  // Invalid UTF-8 from agent output becomes U+FFFD instead of failing the record.
  const std::string json = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string line;
  // The extra 90 bytes leave room for the base64 of a 64-byte signature plus the space.
  line.reserve(kPrefix.size() + 90 + json.size());
  line += kPrefix;
  line += common::base64_encode(identity.sign(json));
  line += ' ';
  line += json;
  // The limit applies to the whole line, the same bound open_signed_message checks first, so a
  // line built here is not refused as too large on receipt.
  if (line.size() > kMaxMessageBytes) {
    throw ValueError("message of " + std::to_string(line.size()) + " bytes is larger than " +
                     std::to_string(kMaxMessageBytes));
  }
  return line;
}

// Trust is asked only after the signature and node id have passed, and the predicate receives the
// lower-case key. A refusal from open_signed_message is returned unchanged.
OpenResult open_message(std::string_view line, const TrustCheck& trusted) {
  OpenResult r = open_signed_message(line);
  if (r.message && !trusted(r.message->key)) {
    return refuse(Refusal::UNTRUSTED_KEY, "key " + r.message->key + " is not trusted");
  }
  return r;
}

OpenResult open_signed_message(std::string_view line) {
  // Checks run from cheapest to dearest: size, prefix, split, base64, JSON and fields, then the
  // signature, and last the node id.
  if (line.size() > kMaxMessageBytes) return refuse(Refusal::MALFORMED, "too large");
  // On a line shorter than the prefix, substr yields a shorter view, which then fails the compare.
  if (line.substr(0, kPrefix.size()) != kPrefix) return refuse(Refusal::MALFORMED, "not signed");
  const std::size_t space = line.find(' ', kPrefix.size());
  if (space == std::string_view::npos) return refuse(Refusal::MALFORMED, "no body");
  std::string signature;
  try {
    signature = common::base64_decode(line.substr(kPrefix.size(), space - kPrefix.size()));
  } catch (const Error&) {
    return refuse(Refusal::MALFORMED, "signature is not base64");
  }
  if (signature.size() != kSignatureBytes) return refuse(Refusal::MALFORMED, "signature size");
  // The signature covers these exact bytes. Verification below uses json, not doc, so spacing and
  // key order in the sender's text matter.
  const std::string_view json = line.substr(space + 1);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception&) {
    return refuse(Refusal::MALFORMED, "body is not JSON");
  }
  if (!doc.is_object()) return refuse(Refusal::MALFORMED, "body is not an object");
  using T = nlohmann::json::value_t;
  const nlohmann::json* kind = field(doc, "kind", T::string);
  const nlohmann::json* node = field(doc, "node", T::string);
  const nlohmann::json* key = field(doc, "key", T::string);
  const nlohmann::json* id = field(doc, "id", T::string);
  const nlohmann::json* sent_at = field(doc, "sent_at", T::number_float);
  const nlohmann::json* body = field(doc, "body", T::object);
  if (!kind || !node || !key || !id || !sent_at || !body) {
    return refuse(Refusal::MALFORMED, "a field is missing or of the wrong type");
  }
  // The key is lowercased before verification and the node id check, so an upper-case key is
  // accepted and reported in lower case.
  const std::string key_hex = common::ascii_lower(key->get<std::string>());
  if (!is_public_key_hex(key_hex)) return refuse(Refusal::MALFORMED, "key is not 64 hex digits");
  // The id must be 1 to 128 bytes long, and sent_at must not be infinite or NaN.
  if (id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxIdLength ||
      !std::isfinite(sent_at->get<double>())) {
    return refuse(Refusal::MALFORMED, "bad id or time");
  }
  EVP_PKEY* public_key = cached_public_key(key_hex);
  if (public_key == nullptr || !verify(public_key, json, signature)) {
    return refuse(Refusal::BAD_SIGNATURE, "signature does not verify");
  }
  // This check runs after the signature, so a valid signature whose node id is not derived from
  // its key is still refused as BAD_SIGNATURE.
  if (node->get<std::string>() != node_id_for_key(key_hex)) {
    return refuse(Refusal::BAD_SIGNATURE, "node id does not belong to the key");
  }
  OpenResult r;
  OpenedMessage m;
  m.kind = kind->get<std::string>();
  m.node = node->get<std::string>();
  m.key = key_hex;
  m.id = id->get<std::string>();
  m.sent_at = sent_at->get<double>();
  // Moves the body out of the local doc instead of copying it; the field pointers above are not
  // read after this.
  m.body = std::move(doc["body"]);
  r.message = std::move(m);
  return r;
}

}  // namespace zelto::components::colony
