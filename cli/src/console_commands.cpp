// `zelto dashboard [--port N] [--no-browser]`: starts the web console and serves until Ctrl+C.
#include <malloc.h>

#include <iostream>

#include "commands.hpp"
#include "zelto/console/server.hpp"

namespace zelto::cli {

void add_console_commands(CLI::App& app, int& exit_code) {
  auto* dashboard = app.add_subcommand("dashboard", "Start the web console on 127.0.0.1");
  auto port = std::make_shared<int>(8080);
  auto no_browser = std::make_shared<bool>(false);
  dashboard->add_option("--port", *port, "First port to try (up to 20 are tried)")
      ->type_name("PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const std::string shown = "'" + text + "'";
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
              return shown + " is not a number; give a port from 1 to 65535";
            }
            if (text.size() > 5 || std::stoi(text) < 1 || std::stoi(text) > 65535) {
              return shown + " is not a port; give a port from 1 to 65535";
            }
            return "";
          },
          "1 to 65535"));
  dashboard->add_flag("--no-browser", *no_browser, "Do not open a browser");
  dashboard->callback([port, no_browser, &exit_code] {
    // Uploads of up to 50 MiB come and go: blocks of a MiB or more get mappings of their own,
    // returned to the system when freed. Left to itself the allocator raises this threshold
    // after the first large block is freed, and the console then keeps its largest upload's
    // size for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    try {
      console::run_dashboard(*port, !*no_browser);
      exit_code = 0;
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << "\n";
      exit_code = 1;
    }
  });
}

}  // namespace zelto::cli
