// velmora-cli: the headless front end on the same application object as the
// desktop client. inspect and create are one-shot; run drives the client.
#include <string>
#include <vector>

#include "cli/cli_options.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

int main(int argc, char** argv) {
    using namespace velmora::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = parse_cli(args);
    if (!options) {
        print_error("velmora-cli: " + options.error());
        print_error("Try 'velmora-cli --help'.");
        return kExitUsage;
    }
    if (options->show_version) {
        print_out(version_text());
        return kExitOk;
    }
    switch (options->kind) {
        case CommandKind::Help:
            print_out(usage_text(options->help_topic));
            return kExitOk;
        case CommandKind::Inspect:
            return run_inspect(*options);
        case CommandKind::Create:
            return run_create(*options);
        case CommandKind::Run:
            return run_client(*options);
        case CommandKind::Daemon:
            return run_daemon(*options);
    }
    return kExitUsage;
}
