// The steps that build an enclosure, run by the init program. Each step throws SetupFailure
// naming itself and the error number, so the sensor can say which part the system refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelto::enclosure_init {

// Step names the sensor's diagnosis knows.
inline constexpr const char* kStepUserNamespace = "user namespace";
inline constexpr const char* kStepIdMap = "id map";
inline constexpr const char* kStepMountProc = "mount /proc";

struct SetupFailure {
  std::string step;
  int error = 0;
  std::string detail;  // the path or value concerned, when there is one
};

struct Listener {
  bool tcp = true;
  std::string address;
  std::uint16_t port = 0;
};

// New user, mount, network and PID namespaces for the caller (its next child is the PID
// namespace's init), with `uid` and `gid` mapped to themselves and nothing else.
void enter_namespaces(uid_t uid, gid_t gid);

// The mount steps, run by the init inside the new namespaces: mounts stop propagating to the
// host, then /proc, /sys and /dev/pts become the enclosure's own.
void make_private_mounts();
// Covers each existing path: a folder with an empty private folder, a file with an empty file.
// Each of `kept` that lies beneath a covered folder is put back in the cover as it was.
void hide_paths(const std::vector<std::string>& paths, const std::vector<std::string>& kept = {});

// Mounts `folder` over /dev/shm, when there is one: the agent's shared memory and semaphores
// live there, and the host's are out of its sight.
void own_shared_memory(const std::string& folder);

// Makes every mount of the enclosure read-only except /proc, /sys and /dev, and mounts each of
// `writable` (those that exist) over itself as it was, writable. The agent's envelope already
// limits writing, creating and deleting to these paths; read-only mounts also hold what it
// does not cover: changes of mode, owner, times and extended attributes.
void hold_writes_to(const std::vector<std::string>& writable);

// Puts `text` in place of /etc/resolv.conf (through its symbolic link, if it is one). A system
// without the file keeps none: the C library then asks 127.0.0.1 anyway.
void replace_resolv_conf(const std::string& text);
// Brings the loopback interface up.
void loopback_up();
// Makes a listening socket inside the namespace; returns its descriptor and sets the port
// bound when it was 0.
int make_listener(Listener& listener);

}  // namespace zelto::enclosure_init
