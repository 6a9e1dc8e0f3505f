// The policy authoring endpoints: generate a proposal from plain words, save, list, show and
// delete saved policies.
#include <exception>

#include "endpoint_fields.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/console/endpoints.hpp"
#include "zelto/console/policy_files.hpp"
#include "zelto/console/policy_parser.hpp"

namespace zelto::console {

JsonReply error_reply(int status, const std::string& message) {
  JsonReply reply;
  reply.status = status;
  reply.body = nlohmann::ordered_json::object();
  reply.body["error"] = message;
  return reply;
}

JsonReply handle_policy_generate(const JsonBodyReader& read_json) {
  const nlohmann::json data = read_json();
  const std::string description = common::trim(detail::text_field(data, "description"));
  if (description.empty()) return error_reply(400, "Missing description");
  if (common::utf8_length(description) > MAX_DESCRIPTION_CHARS) {
    return error_reply(400, DESCRIPTION_TOO_LONG);
  }
  return {200, parse_policy_description(description)};
}

JsonReply handle_policy_save(const JsonBodyReader& read_json) {
  const nlohmann::json data = read_json();
  const std::string name = common::trim(detail::text_field(data, "name"));
  if (name.empty()) return error_reply(400, "Missing name");
  const auto rules = data.find("rules");
  const nlohmann::json no_rules = nlohmann::json::array();
  const std::string description = detail::text_field(data, "description");
  JsonReply reply;
  reply.body = nlohmann::ordered_json::object();
  reply.body["saved"] =
      save_policy_yaml(name, rules == data.end() ? no_rules : *rules, description);
  return reply;
}

JsonReply handle_policies_list() {
  JsonReply reply;
  reply.body = nlohmann::ordered_json::object();
  reply.body["policies"] = list_saved_policies();
  return reply;
}

JsonReply handle_policy_details(const std::string& name) {
  try {
    auto details = get_policy_details(name);
    if (!details) return error_reply(404, "Policy not found: " + name);
    return {200, std::move(*details)};
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

JsonReply handle_policy_delete(const std::string& name) {
  try {
    if (!delete_saved_policy(name)) return error_reply(404, "Policy not found: " + name);
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
  JsonReply reply;
  reply.body = nlohmann::ordered_json::object();
  reply.body["deleted"] = name;
  return reply;
}

}  // namespace zelto::console
