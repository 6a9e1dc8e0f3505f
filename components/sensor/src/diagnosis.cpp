/*
 * Turns a failed setup step and its error number into a reason and a remedy. For the user
 * namespace step, it checks three kernel settings read from /proc/sys in a fixed order, so the
 * first setting that disables namespaces is named before the raw error. The /proc mount and helper
 * steps get fixed texts. Any other step gets the system's error text, with its detail and no
 * remedy.
 */
#include "diagnosis.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zelto::components::enclosure {

namespace {

std::optional<long> read_setting(const char* path) {
  std::ifstream in(path);
  long value = 0;
  // A missing file, or one that does not start with a number, gives no value, and that setting
  // then takes no part in the checks.
  if (in >> value) return value;
  return std::nullopt;
}

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may not be in buffer; it is copied into the string
  // before buffer goes.
  return strerror_r(error, buffer, sizeof buffer);
}

EnclosureSupport refused(std::string reason, std::string remedy) {
  return {false, std::move(reason), std::move(remedy)};
}

EnclosureSupport user_namespace_refused(int error, const NamespaceSettings& s) {
  // Compared with 0L, an absent setting never matches, so a kernel without it skips this case.
  if (s.unprivileged_userns_clone == 0L) {
    return refused(
        "user namespaces are disabled for unprivileged users (kernel.unprivileged_userns_clone "
        "= 0)",
        "allow them: sudo sysctl -w kernel.unprivileged_userns_clone=1 (add it to "
        "/etc/sysctl.d/ to keep it after a restart)");
  }
  if (s.max_user_namespaces == 0L) {
    return refused("user namespaces are disabled (user.max_user_namespaces = 0)",
                   "allow them: sudo sysctl -w user.max_user_namespaces=15000 (add it to "
                   "/etc/sysctl.d/ to keep it after a restart)");
  }
  // Checked after both disabling settings, so a limit of 0 is reported as disabled rather than
  // reached.
  if (error == ENOSPC) {
    return refused("the system's limit of user namespaces is reached (user.max_user_namespaces)",
                   "raise the limit: sudo sysctl -w user.max_user_namespaces=15000");
  }
  if (s.apparmor_restrict_unprivileged_userns == 1L) {
    return refused(
        "AppArmor restricts unprivileged user namespaces "
        "(kernel.apparmor_restrict_unprivileged_userns = 1)",
        "give the zelto-enclosure program an AppArmor profile that allows userns, or allow them "
        "for everyone: sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0");
  }
  // No setting explains the refusal, so the error text names it and the likely outside causes are
  // listed.
  return refused("the system refuses new user namespaces: " + error_text(error) +
                     " (a security module, or the seccomp profile of the container this runs "
                     "in)",
                 "run the shield where user namespaces are allowed (on the host, or in a "
                 "container started with a seccomp profile that allows unshare and clone)");
}

}  // namespace

NamespaceSettings read_namespace_settings() {
  NamespaceSettings s;
  s.unprivileged_userns_clone = read_setting("/proc/sys/kernel/unprivileged_userns_clone");
  s.max_user_namespaces = read_setting("/proc/sys/user/max_user_namespaces");
  s.apparmor_restrict_unprivileged_userns =
      read_setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  return s;
}

EnclosureSupport diagnose(const std::string& step, int error, const std::string& detail,
                          const NamespaceSettings& settings) {
  // "helper" is the step a failed posix_spawn of the init program reports, with its path as the
  // detail.
  if (step == "user namespace") return user_namespace_refused(error, settings);
  if (step == "mount /proc" && (error == EPERM || error == EACCES)) {
    return refused(
        "a private /proc cannot be mounted: this system's /proc is partly hidden (as inside a "
        "container)",
        "run the shield on the host, or in a container whose /proc is fully visible");
  }
  if (step == "helper") {
    return refused(
        "the enclosure program is missing or cannot run: " + detail + ": " + error_text(error),
        "reinstall Zelto Duvero");
  }
  std::string reason = step + " failed: " + error_text(error);
  if (!detail.empty()) reason += " (" + detail + ")";
  return refused(std::move(reason), "");
}

}  // namespace zelto::components::enclosure
