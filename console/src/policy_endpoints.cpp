// The policy authoring endpoints: generate a proposal from plain words, save, list, show and
// delete saved policies.
#include <exception>

#include "fields.hpp"
#include "routes.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/text.hpp"
#include "zelto/policy/compiled_policy.hpp"
#include "zelto/policy/model.hpp"
#include "zelto/policy/plain_words.hpp"
#include "zelto/policy/saved_policy.hpp"

namespace zelto::console {
namespace {

// The policy these rules make, as the evaluator will judge by it. Reads the rules through the
// saved file's own text, so what is shown is exactly what a save would keep. Raises
// zelto::ValueError (file line and reason) for rules that cannot be understood.
policy::CompiledPolicy compile_rules(const std::string& name, const nlohmann::json& rules) {
  const std::string text = policy::render_policy_yaml(name, rules, "", "");
  const std::string file = policy::safe_policy_name(name) + ".yaml";
  return policy::compile_saved_policy(policy::parse_saved_policy(text, name, file));
}

nlohmann::ordered_json compiled_json(const policy::CompiledPolicy& compiled) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["policy"] = policy::policy_to_json(compiled.policy, false);
  out["on_violation"] = policy::to_string(compiled.on_violation);
  out["warnings"] = compiled.warnings;
  return out;
}

}  // namespace

void handle_policy_generate(Call& call) {
  const nlohmann::json data = call.read_json();
  const std::string description = common::trim(text_field(data, "description"));
  if (description.empty()) return call.send_error(400, "Missing description");
  if (common::utf8_length(description) > policy::MAX_DESCRIPTION_CHARS) {
    return call.send_error(400, policy::DESCRIPTION_TOO_LONG);
  }
  nlohmann::ordered_json proposal = policy::parse_policy_description(description);
  // The final rules: what a run under the saved proposal is judged by, and what it checks.
  proposal["compiled"] =
      compiled_json(compile_rules(proposal["suggested_name"].get<std::string>(),
                                  nlohmann::json::parse(proposal["rules"].dump())));
  call.send_json(proposal);
}

void handle_policy_save(Call& call) {
  const nlohmann::json data = call.read_json();
  const std::string name = common::trim(text_field(data, "name"));
  if (name.empty()) return call.send_error(400, "Missing name");
  const auto found = data.find("rules");
  const nlohmann::json rules = found == data.end() ? nlohmann::json::array() : *found;
  if (!rules.is_array()) throw ValueError("Field 'rules' must be a list of rule objects");
  const std::string description = text_field(data, "description");
  const bool overwrite = bool_field(data, "overwrite");
  // A policy no run could use is not saved: the reply says which rule is at fault.
  try {
    compile_rules(name, rules);
  } catch (const ValueError& e) {
    throw ValueError(std::string("Policy not saved: ") + e.what());
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // Saving over a policy replaces it: the caller must say it means that.
  if (overwrite) {
    reply["saved"] = policy::save_policy_yaml(name, rules, description);
  } else if (auto path = policy::save_new_policy_yaml(name, rules, description)) {
    reply["saved"] = *path;
  } else {
    return call.send_error(409, "Policy already exists: " + name +
                                    ". Send \"overwrite\": true to replace it with these rules.");
  }
  call.send_json(reply);
}

void handle_policies_list(Call& call) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["policies"] = policy::list_saved_policies();
  call.send_json(reply);
}

void handle_policy_details(Call& call) {
  auto details = policy::get_policy_details(call.name);
  if (!details) return call.send_error(404, "Policy not found: " + call.name);
  call.send_json(*details);
}

void handle_policy_delete(Call& call) {
  if (!policy::delete_saved_policy(call.name)) {
    return call.send_error(404, "Policy not found: " + call.name);
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["deleted"] = call.name;
  call.send_json(reply);
}

}  // namespace zelto::console
