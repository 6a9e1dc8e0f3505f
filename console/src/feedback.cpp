// The feedback endpoint and its files.
#include "zelto/console/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelto/common/errors.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/console/handler.hpp"
#include "zelto/console/state.hpp"

namespace zelto::console {

namespace {

// Creates `dir` and its missing parents, each new one private to the user (0700).
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::is_directory(dir)) return;
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FileError("Cannot create " + dir.string() + ": " + std::strerror(errno));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string text_field(const nlohmann::json& body, const char* key, const char* fallback) {
  const auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (!it->is_string()) {
    throw TypeError(std::string("'") + key + "' must be a text, not " + it->type_name());
  }
  return common::trim(it->get_ref<const std::string&>());
}

}  // namespace

SavedFeedback save_feedback(const std::string& category, const std::string& suggestion) {
  const std::filesystem::path dir = ZELTO_FEEDBACK_DIR();
  make_private_dirs(dir);

  // One clock reading: the file name and the time stored inside agree.
  const double now = common::now_seconds();
  SavedFeedback saved;
  saved.stamp = common::format_local_time(now, "%Y%m%d_%H%M%S");
  nlohmann::ordered_json record;
  record["timestamp"] = common::iso_local_time(now);
  record["category"] = category;
  record["suggestion"] = suggestion;
  const std::string text = common::dump_indented(record, 2);

  // An existing file is never replaced: the next free "_2", "_3" ... name is taken instead.
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
    saved.path = dir / ("feedback_" + saved.stamp + suffix + ".json");
    const int fd = ::open(saved.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw FileError("Cannot write " + saved.path.string() + ": " + std::strerror(errno));
    }
    const bool ok = write_all(fd, text);
    const int write_errno = errno;
    if (::close(fd) != 0 || !ok) {
      ::unlink(saved.path.c_str());  // a half-written file would look like a real submission
      throw FileError("Cannot write " + saved.path.string() + ": " +
                      std::strerror(ok ? errno : write_errno));
    }
    return saved;
  }
}

void DashboardHandler::handle_feedback() {
  const nlohmann::json body = _read_json();
  const std::string suggestion = text_field(body, "suggestion", "");
  const std::string category = text_field(body, "category", "Other");
  if (suggestion.empty()) {
    _send_error(400, "Missing suggestion");
    return;
  }
  const SavedFeedback saved = save_feedback(category, suggestion);
  nlohmann::ordered_json reply;
  reply["saved"] = saved.path.string();
  reply["timestamp"] = saved.stamp;
  _send_json(reply);
}

}  // namespace zelto::console
