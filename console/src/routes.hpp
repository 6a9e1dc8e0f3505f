// The console's one route table: method, path, whether the session token is needed, the kind
// of body the route reads, and its handler. The body limit, the token check and dispatch all
// read this table, so a route cannot be half-registered.
#pragma once

#include <string>
#include <string_view>

#include "handler.hpp"

namespace zelto::console {

enum class BodyKind { NONE, JSON, MULTIPART };

enum class PathMatch {
  EXACT,          // the path equals `path`
  PREFIX,         // the path starts with `path`; the rest, percent-decoded, is the name
  PREFIX_SUFFIX,  // starts with `path` and ends with "/details"; between them is the name
};

struct Route {
  std::string_view method;
  std::string_view path;
  PathMatch match;
  bool token;  // the session token must be sent
  BodyKind body;
  void (*handler)(Call&);
};

// The route for this method and path, first match in table order; null for none. `name`
// receives the policy name of the policy-name routes.
const Route* find_route(std::string_view method, const std::string& path, std::string* name);

// Handlers, one per route (each in the file of its part of the console).
void handle_page(Call& call);             // GET / and /index.html
void handle_status(Call& call);           // GET /api/status
void handle_history(Call& call);          // GET /api/history
void handle_history_clear(Call& call);    // POST /api/history/clear
void handle_scan_url(Call& call);         // POST /api/scan/url
void handle_scan_cmd(Call& call);         // POST /api/scan/cmd
void handle_file_upload(Call& call);      // POST /api/scan/file
void handle_feedback(Call& call);         // POST /api/feedback
void handle_policies_list(Call& call);    // GET /api/policies
void handle_policy_details(Call& call);   // GET /api/policy/<name>/details
void handle_policy_delete(Call& call);    // DELETE /api/policy/<name>
void handle_policy_generate(Call& call);  // POST /api/policy/generate
void handle_policy_save(Call& call);      // POST /api/policy/save
void handle_colony_policies(Call& call);  // GET /api/colony/policies
void handle_colony_publish(Call& call);   // POST /api/colony/policy/publish
void handle_colony_fetch(Call& call);     // POST /api/colony/policy/fetch
void handle_run_start(Call& call);        // POST /api/run/start
void handle_run_action(Call& call);       // POST /api/run/action
void handle_run_status(Call& call);       // GET /api/run/status
void handle_runs(Call& call);             // GET /api/runs

// True when the client socket with this inode belongs to a process of the supervised run
// (the frame refuses such requests with 403, so an agent cannot drive its own supervisor).
bool socket_belongs_to_active_run(const ConsoleContext& context, unsigned long socket_inode);

}  // namespace zelto::console
