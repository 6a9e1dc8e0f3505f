// The feedback endpoint and its files.
#include "feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/files.hpp"
#include "zelto/common/json_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/common/zelto_paths.hpp"

namespace zelto::console {

SavedFeedback save_feedback(const std::string& category, const std::string& suggestion) {
  const std::filesystem::path dir = common::zelto_feedback_dir();
  // The directory is made first, since open with O_CREAT does not create missing parent
  // directories.
  common::make_private_dirs(dir);

  // One clock reading: the file name and the time stored inside agree.
  const double now = common::now_seconds();
  SavedFeedback saved;
  // The stamp has second resolution, so two submissions in the same second share it and the loop
  // below gives the later one a suffix.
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
    // O_EXCL makes the existence check and the creation one step: an existing name fails with
    // EEXIST instead of being opened, and a new file gets mode 0600, less the umask.
    const int fd = ::open(saved.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw FileError("Cannot write " + saved.path.string() + ": " + std::strerror(errno));
    }
    const bool ok = common::write_all(fd, text) == 0;
    // errno is saved before close can change it; the error reported is the write's when the write
    // failed, otherwise close's.
    const int write_errno = errno;
    if (::close(fd) != 0 || !ok) {
      ::unlink(saved.path.c_str());  // a half-written file would look like a real submission
      throw FileError("Cannot write " + saved.path.string() + ": " +
                      std::strerror(ok ? errno : write_errno));
    }
    return saved;
  }
}

void handle_feedback(Call& call) {
  const nlohmann::json body = call.read_json();
  const std::string suggestion = common::trim(text_field(body, "suggestion"));
  const std::string category = common::trim(text_field(body, "category", "Other"));
  // The check runs after trimming, so a suggestion of only spaces is refused with 400 like a
  // missing one.
  if (suggestion.empty()) {
    call.send_error(400, "Missing suggestion");
    return;
  }
  const SavedFeedback saved = save_feedback(category, suggestion);
  nlohmann::ordered_json reply;
  reply["saved"] = saved.path.string();
  reply["timestamp"] = saved.stamp;
  call.send_json(reply);
}

}  // namespace zelto::console
