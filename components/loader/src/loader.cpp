// Opens each component library with dlopen(RTLD_NOW | RTLD_LOCAL), checks its interface
// version and every factory symbol, and wraps the factories so that every object they make
// holds a reference to its library handle: the library is closed only after the last object
// from it is destroyed.
#include "zelto/components/loader.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "zelto/common/errors.hpp"

namespace zelto::components {

namespace {

using Handle = std::shared_ptr<void>;

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One opened component library; absent when `handle` is empty, with the reason in `message`.
struct Opened {
  Handle handle;
  std::string path;
  std::string message;

  // Resolves a symbol; records the fault and drops the handle when it is missing.
  void* symbol(const char* name) {
    if (!handle) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle.get(), name);
    if (address == nullptr) {
      message = path + ": missing symbol " + name;
      handle.reset();
    }
    return address;
  }
};

Opened open_component(const std::string& directory, const std::string& name, int version,
                      std::initializer_list<const char*> factories) {
  Opened opened;
  opened.path = directory + "/libzelto_" + name + ".so";
  if (!file_exists(opened.path)) {
    opened.message = opened.path + ": file not found";
    return opened;
  }
  void* raw = ::dlopen(opened.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (raw == nullptr) {
    opened.message = opened.path + ": cannot open: " + dl_error_text();
    return opened;
  }
  opened.handle = Handle(raw, [](void* h) { ::dlclose(h); });
  const std::string version_symbol = "zelto_" + name + "_interface_version";
  auto version_fn = reinterpret_cast<int (*)()>(opened.symbol(version_symbol.c_str()));
  if (version_fn == nullptr) return opened;
  const int found = version_fn();
  if (found != version) {
    opened.message = opened.path + ": interface version " + std::to_string(found) + ", expected " +
                     std::to_string(version);
    opened.handle.reset();
    return opened;
  }
  for (const char* factory : factories) {
    if (opened.symbol(factory) == nullptr) return opened;
  }
  return opened;
}

using LastError = const char* (*)();

// The component's optional report of why its factory made no object.
LastError last_error_of(const Opened& opened, const std::string& name) {
  ::dlerror();
  return reinterpret_cast<LastError>(
      ::dlsym(opened.handle.get(), ("zelto_" + name + "_last_error").c_str()));
}

[[noreturn]] void no_object(const std::string& path, LastError last_error) {
  const char* reason = last_error != nullptr ? last_error() : nullptr;
  throw zelto::Error(path + ": factory made no object" +
                     (reason != nullptr && *reason != '\0' ? std::string(": ") + reason : ""));
}

// Wraps a C factory: the object is deleted through its virtual destructor while the library
// is still loaded, because the deleter owns a reference to the handle.
template <typename T>
std::function<std::shared_ptr<T>()> wrap_factory(const Opened& opened, const std::string& name,
                                                 const char* symbol) {
  auto create = reinterpret_cast<T* (*)()>(::dlsym(opened.handle.get(), symbol));
  LastError last_error = last_error_of(opened, name);
  Handle handle = opened.handle;
  std::string path = opened.path;
  return [create, last_error, handle, path]() {
    T* object = create();
    if (object == nullptr) no_object(path, last_error);
    return std::shared_ptr<T>(object, [handle](T* p) { delete p; });
  };
}

void load_vindle(const std::string& dir, ComponentSet& set) {
  Opened o = open_component(dir, "vindle", kVindleInterfaceVersion, {"zelto_vindle_create"});
  if (!o.handle) return set.messages.push_back(o.message);
  set.make_vindle = wrap_factory<InputScanner>(o, "vindle", "zelto_vindle_create");
}

void load_tamsik(const std::string& dir, ComponentSet& set) {
  Opened o = open_component(dir, "tamsik", kTamsikInterfaceVersion, {"zelto_tamsik_create"});
  if (!o.handle) return set.messages.push_back(o.message);
  set.make_tamsik = wrap_factory<ThreatPatternDatabase>(o, "tamsik", "zelto_tamsik_create");
}

void load_quarantine(const std::string& dir, ComponentSet& set) {
  Opened o =
      open_component(dir, "quarantine", kQuarantineInterfaceVersion, {"zelto_quarantine_create"});
  if (!o.handle) return set.messages.push_back(o.message);
  set.make_quarantine = wrap_factory<QuarantineManager>(o, "quarantine", "zelto_quarantine_create");
}

void load_sensor(const std::string& dir, ComponentSet& set) {
  Opened o = open_component(dir, "sensor", kSensorInterfaceVersion, {"zelto_sensor_create"});
  if (!o.handle) return set.messages.push_back(o.message);
  set.sensor = true;
  set.make_sensor = wrap_factory<ZeltoSensorV2>(o, "sensor", "zelto_sensor_create");
}

void load_dravel(const std::string& dir, ComponentSet& set) {
  Opened o = open_component(dir, "dravel", kDravelInterfaceVersion,
                            {"zelto_dravel_create_reputation", "zelto_dravel_create_gossip"});
  if (!o.handle) return set.messages.push_back(o.message);
  set.make_reputation =
      wrap_factory<ReputationEngine>(o, "dravel", "zelto_dravel_create_reputation");
  auto create_gossip = reinterpret_cast<GossipProtocol* (*)(const char*, ReputationEngine*)>(
      ::dlsym(o.handle.get(), "zelto_dravel_create_gossip"));
  LastError last_error = last_error_of(o, "dravel");
  Handle handle = o.handle;
  std::string path = o.path;
  set.make_gossip = [create_gossip, last_error, handle, path](
                        const std::string& node_id, std::shared_ptr<ReputationEngine> reputation) {
    if (!reputation) throw zelto::ValueError("gossip protocol needs a reputation engine");
    GossipProtocol* object = create_gossip(node_id.c_str(), reputation.get());
    if (object == nullptr) no_object(path, last_error);
    // The protocol refers to the engine, so it keeps the engine alive as well.
    return std::shared_ptr<GossipProtocol>(object,
                                           [handle, reputation](GossipProtocol* p) { delete p; });
  };
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string default_component_directory() {
  Dl_info info{};
  std::string dir;
  if (::dladdr(reinterpret_cast<void*>(&default_component_directory), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    char resolved[PATH_MAX];
    dir = directory_of(::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname);
  } else {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    dir = n > 0 ? directory_of(std::string(exe, static_cast<std::size_t>(n))) : ".";
  }
  // When the loader sits in a program (bin/) rather than a library, the components are in
  // the neighbouring lib/ folder of the same tree.
  if (!file_exists(dir + "/libzelto_vindle.so") &&
      file_exists(dir + "/../lib/libzelto_vindle.so")) {
    dir += "/../lib";
  }
  return dir;
}

ComponentSet load_components(const std::string& directory) {
  ComponentSet set;
  using Step = void (*)(const std::string&, ComponentSet&);
  static constexpr std::array<std::pair<std::string_view, Step>, 5> kSteps = {{
      {"vindle", &load_vindle},
      {"tamsik", &load_tamsik},
      {"quarantine", &load_quarantine},
      {"sensor", &load_sensor},
      {"dravel", &load_dravel},
  }};
  for (const auto& [name, step] : kSteps) {
    try {
      step(directory, set);
    } catch (const std::exception& e) {
      set.messages.push_back(directory + "/libzelto_" + std::string(name) + ".so: " + e.what());
    } catch (...) {
      set.messages.push_back(directory + "/libzelto_" + std::string(name) + ".so: load failed");
    }
  }
  return set;
}

}  // namespace zelto::components
