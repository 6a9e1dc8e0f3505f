// Host and path normalisation: never throws, the canonical forms are fixed points, and a host
// called valid holds only what a DNS name or IP literal can hold.
#include "zelto/policy/normalise.hpp"

#include "fuzz_support.hpp"

namespace zp = zelto::policy;

namespace {

// Returns true for any host that opens with '[' without looking further, and otherwise accepts
// only lower-case letters, digits, '-', '_' and '.', so an upper-case letter fails. An empty host
// passes here; the caller checks emptiness on its own.
bool host_characters(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;  // IPv6 literal, checked by the parser
  for (const char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zelto::fuzz::as_text(data, size);

  const zp::NetTarget target = zp::normalise_net_target(text);
  if (target.host_valid) {
    zelto::fuzz::check(!target.host.empty() && target.host.size() <= 255, "a valid host is a name");
    zelto::fuzz::check(host_characters(target.host), "a valid host holds name characters");
  }
  // Filled with stale values first, so the overload that writes into existing storage must
  // overwrite every field to match the fresh result.
  zp::NetTarget reused;
  reused.text = "left over";
  reused.host = "left.over";
  zp::normalise_net_target(text, reused);
  zelto::fuzz::check(reused.text == target.text && reused.host == target.host &&
                         reused.host_valid == target.host_valid,
                     "reused storage gives the same answer");

  bool valid = false;
  const std::string host = zp::normalise_host(text, valid);
  // Only a host reported valid is normalised a second time; it must come back unchanged and still
  // be valid.
  if (valid) {
    bool again_valid = false;
    zelto::fuzz::check(zp::normalise_host(host, again_valid) == host && again_valid,
                       "a valid host is its own canonical form");
    zelto::fuzz::check(host_characters(host), "a valid host holds name characters");
  }

  const std::string path = zp::normalise_path(text);
  zelto::fuzz::check(zp::normalise_path(path) == path, "a normalised path is its own form");
  // The absolute-path checks apply only when the raw input itself starts with '/'.
  if (!text.empty() && text.front() == '/') {
    zelto::fuzz::check(!path.empty() && path.front() == '/', "an absolute path stays absolute");
    zelto::fuzz::check(
        path.find("/../") == std::string::npos && path.find("/./") == std::string::npos,
        "an absolute path holds no dot segments");
  }

  // The results are discarded: each category is run only so that any exception or crash is caught.
  for (const auto category :
       {zp::SyscallCategory::NET_CONNECT, zp::SyscallCategory::NET_DNS,
        zp::SyscallCategory::FILE_WRITE, zp::SyscallCategory::PROCESS_SPAWN}) {
    (void)zp::target_for_matching(category, text);
  }
  return 0;
}
