// The console endpoints for policy authoring and run supervision. The request router of the
// console calls them on its single request thread; each returns the reply's status and JSON
// body, and the router frames it. Errors are thrown as zelto:: exceptions (ValueError -> 400
// with its message, JsonParseError -> 400 "Invalid JSON", others -> 500) or returned as a
// reply {"error": text} with status 400, 403 or 404.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace zelto::console {

// A JSON reply of an endpoint: status and body (an object).
struct JsonReply {
  int status = 200;
  nlohmann::ordered_json body;
};

// Reads and parses the request's JSON body (throws zelto::JsonParseError -> 400 "Invalid
// JSON", zelto::ValueError -> 400 message, zelto::TypeError for a non-object -> 500). Called
// at most once per request.
using JsonBodyReader = std::function<nlohmann::json()>;

JsonReply handle_policy_generate(const JsonBodyReader& read_json);  // POST /api/policy/generate
JsonReply handle_policy_save(const JsonBodyReader& read_json);      // POST /api/policy/save
JsonReply handle_policies_list();                                   // GET /api/policies
JsonReply handle_policy_details(const std::string& name);     // GET /api/policy/<name>/details
JsonReply handle_policy_delete(const std::string& name);      // DELETE /api/policy/<name>
JsonReply handle_run_start(const JsonBodyReader& read_json);  // POST /api/run/start
// POST /api/run/action; answers "No active run" before reading the body.
JsonReply handle_run_action(const JsonBodyReader& read_json);
JsonReply handle_run_status();  // GET /api/run/status

// True when the client socket with this inode belongs to a process of the supervised run
// (the router refuses such requests with 403, so an agent cannot drive its own supervisor).
bool socket_belongs_to_active_run(unsigned long socket_inode);

// The reply {"error": message} with this status.
JsonReply error_reply(int status, const std::string& message);

}  // namespace zelto::console
