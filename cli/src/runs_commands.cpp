// `zelto runs list` and `zelto runs show ID [--category CAT]...`: the supervised runs kept under
// ~/.zelto/runs. A run's events.jsonl holds every connection and lookup its proxy judged and
// every program start, file write or deletion and privilege call of its agent; `zelto policy eval
// OTHER ~/.zelto/runs/ID/events.jsonl` replays them against another policy.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "shield_text.hpp"
#include "zelto/common/text.hpp"
#include "zelto/common/time_text.hpp"
#include "zelto/common/zelto_paths.hpp"
#include "zelto/supervision/run_record.hpp"

namespace zelto::cli {
namespace {

using nlohmann::ordered_json;
using supervision::RunRecord;

// Text from a record as printed: its control characters are shown, never obeyed (a command
// line or a host name is the agent's text), and a line stays one line.
std::string shown(const ordered_json& value) {
  // A string prints as itself, null as "-", and any other value (a number, an array of arguments)
  // as its compact JSON text, so it still fits on one line.
  const std::string text = value.is_string() ? value.get<std::string>()
                           : value.is_null() ? std::string("-")
                                             : value.dump();
  return render_run_line(common::sanitize_utf8(text), true, true, false);
}

// Only a JSON number is formatted, fractional seconds allowed; an absent, null or string time
// prints "-".
std::string when(const ordered_json& seconds) {
  return seconds.is_number() ? common::format_local_time(seconds.get<double>(), "%Y-%m-%d %H:%M:%S")
                             : std::string("-");
}

// "completed, exit 0", "killed, exit 137", "running" for a run that has not ended.
std::string outcome(const ordered_json& run) {
  // A run counts as ended only when "ended" is a string; an absent or non-string value gives the
  // unrecorded text.
  const auto ended = run.find("ended");
  if (ended == run.end() || !ended->is_string()) return "running or stopped unrecorded";
  std::string text = ended->get<std::string>();
  const auto status = run.find("exit_status");
  // The exit status is appended only when it is an integer, e.g. ended "killed" with exit_status
  // 137 gives "killed, exit 137"; a fractional or missing status leaves just "killed".
  if (status != run.end() && status->is_number_integer()) {
    text += ", exit " + std::to_string(status->get<long long>());
  }
  return text;
}

int list_runs() {
  // One line is printed per summary, in the order the store returns them; an empty store prints a
  // hint and still exits 0.
  const ordered_json runs = RunRecord::list_runs();
  if (runs.empty()) {
    std::cout << "No recorded runs (" << common::zelto_runs_dir().string()
              << "). Start one with: zelto shield run --policy NAME -- CMD\n";
    return 0;
  }
  // The singular form is used only for exactly 1, so 0 prints "0 violations, "; absent counts
  // default to 0 through value().
  const auto counted = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
  };
  for (const auto& run : runs) {
    std::cout << shown(run["id"]) << "  " << when(run.value("start_time", ordered_json())) << "  "
              << outcome(run) << "  "
              << counted(run.value("violations", 0LL), " violation, ", " violations, ")
              << counted(run.value("events", 0LL), " event", " events") << "  policy "
              << shown(run["policy"]) << "  " << shown(run["command"]) << "\n";
  }
  return 0;
}

int show_run(const std::string& id, const std::vector<std::string>& categories) {
  const std::vector<std::string> ids = RunRecord::list_run_ids();
  // Only a name the store lists: an id is never taken as a path.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    // The unknown id is the user's own text, so it is rendered like record text before being
    // echoed.
    std::cerr << "Error: no recorded run " << render_run_line(id, true, true, false)
              << ". See: zelto runs list\n";
    return 1;
  }
  // The id may be listed while its summary is missing from list_runs, so the summary is looked up
  // again by its "id" field and a miss exits 1.
  const ordered_json runs = RunRecord::list_runs();
  const auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const ordered_json& r) { return r.value("id", "") == id; });
  if (run == runs.end()) {
    std::cerr << "Error: the summary of run " << id << " cannot be read\n";
    return 1;
  }
  // The directory is built from the id only after it matched a listed name.
  const auto dir = common::zelto_runs_dir() / id;
  std::cout << "Run " << id << "\n"
            << "  Command:     " << shown((*run)["command"]) << "\n"
            << "  Policy:      " << shown((*run)["policy"]) << "\n"
            << "  Started:     " << when(run->value("start_time", ordered_json())) << "\n"
            << "  Ended:       " << when(run->value("end_time", ordered_json())) << "\n"
            << "  Result:      " << outcome(*run) << "\n"
            << "  Violations:  " << run->value("violations", 0) << " ("
            << run->value("unresolved_violations", 0) << " unanswered)\n"
            << "  Events:      " << run->value("events", 0);
  // The dropped count is shown only when positive, so a run that recorded everything prints just
  // its event count.
  if (run->value("events_dropped", 0) > 0) {
    std::cout << " (" << run->value("events_dropped", 0) << " more not recorded)";
  }
  std::cout << "\n  Record:      " << (dir / "events.jsonl").string() << "\n";

  // When events.jsonl cannot be opened, no header and no events are printed, yet the replay hint
  // still follows and the exit status stays 0.
  std::ifstream in(dir / "events.jsonl", std::ios::binary);
  std::string line;
  // Every line read is counted, unreadable ones included, so the number in a "cannot be read"
  // message is the file's 1-based line number.
  std::size_t number = 0;
  std::size_t shown_events = 0;
  if (in) {
    std::cout << "\nJudged events"
              << (categories.empty() ? std::string() : " (" + common::join(categories, ", ") + ")")
              << ":\n";
  }
  while (std::getline(in, line)) {
    ++number;
    try {
      // A parse error, a missing "event" or "decision" member, or a non-object where value() is
      // used all throw a json exception, which is reported for that line before the loop moves on.
      const ordered_json e = ordered_json::parse(line);
      const ordered_json& event = e.at("event");
      const ordered_json& decision = e.at("decision");
      // With a filter given, an event whose category is absent or not a string is left out, as is
      // any category not named.
      if (!categories.empty()) {
        const ordered_json category = event.value("category", ordered_json());
        if (!category.is_string() || std::find(categories.begin(), categories.end(),
                                               category.get<std::string>()) == categories.end()) {
          continue;
        }
      }
      ++shown_events;
      std::cout << "  " << when(event.value("timestamp", ordered_json())) << "  "
                << shown(event.value("category", ordered_json())) << "  "
                << shown(event.value("target", ordered_json())) << "  "
                << shown(decision.value("verdict", ordered_json())) << "  ("
                << shown(decision.value("rule", ordered_json())) << ")";
      // An action is shown only when it is a string.
      if (e.contains("action") && e["action"].is_string()) std::cout << "  " << shown(e["action"]);
      if (e.value("allowed_by_operator", false)) std::cout << "  allowed by operator";
      std::cout << "\n";
    } catch (const nlohmann::json::exception&) {
      std::cout << "  (line " << number << " cannot be read)\n";
    }
  }
  if (in && shown_events == 0) std::cout << "  (none)\n";
  std::cout << "\nReplay against another policy: zelto policy eval OTHER "
            << (dir / "events.jsonl").string() << "\n";
  return 0;
}

}  // namespace

void add_runs_commands(CLI::App& app, int& exit_code) {
  auto* runs = app.add_subcommand("runs", "Recorded supervised runs: list them, show one");
  runs->require_subcommand(1);
  // require_subcommand(1) makes a bare `zelto runs` a usage error rather than a silent no-op.
  auto* list = runs->add_subcommand("list", "List the recorded runs, newest first");
  list->footer("Example:\n  zelto runs list");
  list->callback([&exit_code] { exit_code = list_runs(); });

  // The option targets sit in shared pointers so the storage CLI11 writes into outlives this
  // function and is the same storage the callback reads.
  auto id = std::make_shared<std::string>();
  auto* show =
      runs->add_subcommand("show", "Show a recorded run: its summary and every event judged in it");
  show->add_option("ID", *id, "The run's id (see: zelto runs list)")->required();
  auto categories = std::make_shared<std::vector<std::string>>();
  // IsMember rejects any other category at parse time, before show_run runs.
  show->add_option("--category", *categories,
                   "Show only events of this category (repeat for several)")
      ->check(CLI::IsMember({"net_connect", "net_dns", "process_exec", "file_write", "file_delete",
                             "privilege_escalation"}))
      ->type_name("CAT");
  show->footer(
      "Examples:\n"
      "  zelto runs show 20261212-183000-1a2b3c\n"
      "  zelto runs show 20261212-183000-1a2b3c --category file_write --category file_delete\n"
      "  zelto policy eval other-policy ~/.zelto/runs/ID/events.jsonl   (what another policy "
      "says about the same events)");
  // The callback copies the shared pointers, but exit_code is captured by reference, so the
  // caller's variable must outlive the parse that runs the callback.
  show->callback([id, categories, &exit_code] { exit_code = show_run(*id, *categories); });
}

}  // namespace zelto::cli
