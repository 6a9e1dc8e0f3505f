// zelto_policy_demo: runs the policy library's demonstration and exits.
#include <iostream>

#include "zelto/policy/demo.hpp"

int main() {
  return zelto::policy::run_policy_demo(std::cout);
}
