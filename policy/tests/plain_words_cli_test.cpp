// `zelto policy generate` run as the user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zelto/common/json_text.hpp"
#include "zelto/policy/plain_words.hpp"

namespace zelto::policy {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;
};

// Runs the launcher with `args` (already quoted for the shell), standard error merged.
Outcome run_zelto(const std::string& args) {
  const std::filesystem::path zelto =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelto";
  Outcome o;
  FILE* p = ::popen((zelto.string() + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) o.out.append(buffer, n);
  const int status = ::pclose(p);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(AuthoringCli, GeneratePrintsAReadableProposalAndJsonOnRequest) {
  if (!std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                               "zelto")) {
    GTEST_SKIP() << "the zelto launcher is not built";
  }
  const char* text = "Only browse github.com, never facebook.com; save csv files to ~/out";
  const Outcome json = run_zelto(std::string("policy generate --json '") + text + "'");
  EXPECT_EQ(json.exit_code, 0) << json.out;
  EXPECT_EQ(json.out, common::dump_indented(parse_policy_description(text)) + "\n");

  // Readable: the summary, the confidence in words, one line per rule, and how to save it.
  const auto proposal = parse_policy_description(text);
  const Outcome readable = run_zelto(std::string("policy generate '") + text + "'");
  EXPECT_EQ(readable.exit_code, 0) << readable.out;
  EXPECT_EQ(readable.out.rfind("Proposed policy: " + proposal["suggested_name"].get<std::string>() +
                                   "\n" + proposal["summary"].get<std::string>() + "\n",
                               0),
            0u)
      << readable.out;
  EXPECT_NE(
      readable.out.find("Confidence: " + std::to_string(proposal["confidence"].get<int>()) + "% ("),
      std::string::npos);
  EXPECT_NE(readable.out.find("\n  ALLOW  net_connect  github.com"), std::string::npos);
  EXPECT_NE(readable.out.find("\n  DENY   net_connect  facebook.com"), std::string::npos);
  EXPECT_NE(readable.out.find("Save it with: zelto policy save " +
                              proposal["suggested_name"].get<std::string>() + " --from-text '" +
                              text + "'\n"),
            std::string::npos)
      << readable.out;
  EXPECT_EQ(readable.out.find('{'), std::string::npos) << "no JSON unless asked";

  const Outcome too_long = run_zelto("policy generate " + std::string(2001, 'a'));
  EXPECT_EQ(too_long.exit_code, 2);
  EXPECT_EQ(too_long.out, "Description too long (max 2000 characters)\n");

  EXPECT_EQ(run_zelto("policy generate").exit_code, 2);  // TEXT is required
}

}  // namespace
}  // namespace zelto::policy
