#include "cli/cli_options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora::cli {

namespace {

constexpr std::string_view kGeneralUsage =
    "Usage: velmora-cli COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  inspect SOURCE [--save-dir DIR]   print the task a .torrent file or magnet link becomes\n"
    "  create SOURCE OUTPUT [--tracker URL]... [--web-seed URL]... [--piece-size N]\n"
    "         [--private] [--source TEXT] [--comment TEXT]\n"
    "                                    write a new .torrent of a file or folder, print its\n"
    "                                    info hash\n"
    "  run [--exit-when-done] [--max-seconds N] [ARGS...]\n"
    "                                    run the client without a window\n"
    "  daemon [--rpc-bind ADDRESS] [--rpc-port N] [--watch-dir DIR]\n"
    "                                    run it as a server, driven by remotes (RPC, web page)\n"
    "  daemon --set-rpc-password USER    store the remote-control user and password\n"
    "\n"
    "velmora-cli COMMAND --help shows the help of one command;\n"
    "velmora-cli --version prints the version.\n";

constexpr std::string_view kInspectUsage =
    "Usage: velmora-cli inspect SOURCE [--save-dir DIR]\n"
    "\n"
    "SOURCE is a .torrent file or a magnet link. Prints the imported task as the\n"
    "state file stores it (one JSON object). Creates and writes nothing.\n"
    "\n"
    "  --save-dir DIR   save directory of the task (default: the stored settings',\n"
    "                   else the default one)\n"
    "Exit status: 0 imported, 1 import failed, 2 usage error.\n";

constexpr std::string_view kCreateUsage =
    "Usage: velmora-cli create SOURCE OUTPUT [OPTIONS]\n"
    "\n"
    "Builds a .torrent from SOURCE, a file or a folder, writes it to OUTPUT and prints\n"
    "its 40-character info hash. A folder's files are taken sorted by path; hidden\n"
    "entries, symbolic links and empty folders are left out and listed on stderr.\n"
    "\n"
    "  --tracker URL     announce URL, repeated for more (one tier each; default: the\n"
    "                    built-in public tracker; \"\" for none)\n"
    "  --web-seed URL    web seed (url-list), repeated for more\n"
    "  --piece-size N    piece size in bytes, or with K or M (KiB, MiB): a power of two\n"
    "                    from 16K to 16M (default: automatic, 1,000 to 2,000 pieces)\n"
    "  --private         mark the torrent private (no DHT, no peer exchange)\n"
    "  --source TEXT     source tag written in the info dictionary\n"
    "  --comment TEXT    comment (default: \"Created with Velmora BitTorrent Client (Tavrin)\")\n"
    "Trackers and web seeds that point at local or private addresses are left out.\n"
    "Exit status: 0 written, 1 failed, 2 usage error.\n";

constexpr std::string_view kRunUsage =
    "Usage: velmora-cli run [--exit-when-done] [--max-seconds N] [--] [ARGS...]\n"
    "\n"
    "Loads the state file, starts the engine and adds each ARG (a magnet link or an\n"
    "existing .torrent path) as the desktop client adds its command-line arguments.\n"
    "Prints the status line when it changes and one progress line per task every\n"
    "2 seconds. Stops on SIGINT or SIGTERM, saving the state.\n"
    "\n"
    "  --exit-when-done   stop once every task is seeding or completed\n"
    "  --max-seconds N    stop after N seconds\n"
    "Exit status: 0 stopped, 2 usage error, 3 time limit reached with tasks incomplete.\n";

constexpr std::string_view kDaemonUsage =
    "Usage: velmora-cli daemon [--rpc-bind ADDRESS] [--rpc-port N] [--watch-dir DIR]\n"
    "                          [--max-seconds N]\n"
    "       velmora-cli daemon --set-rpc-password USER\n"
    "\n"
    "Runs the client as 'run' does (same state file, engine and settings) and serves\n"
    "remote control: Transmission's RPC at /transmission/rpc and a web page at /.\n"
    "Stops on SIGINT or SIGTERM, saving the state. The options override the stored\n"
    "settings for this run only.\n"
    "\n"
    "  --rpc-bind ADDRESS   address to listen on (default: rpc_bind_address, 127.0.0.1);\n"
    "                       any other than loopback needs a user name and password\n"
    "  --rpc-port N         port to listen on (default: rpc_port, 9091)\n"
    "  --watch-dir DIR      add the .torrent files that appear in DIR (default: watch_dir)\n"
    "  --max-seconds N      stop after N seconds\n"
    "  --set-rpc-password USER\n"
    "                       read a new password from standard input (twice, without echo\n"
    "                       on a terminal), store USER and the password's salted hash, and\n"
    "                       exit\n"
    "Exit status: 0 stopped, 1 could not serve, 2 usage error.\n";

// takes_value tells parse_cli whether to fetch a value, inline or from the next argument, or to
// reject an inline one.
struct OptionRule {
    std::string_view name;
    bool takes_value;
};

// Options each command accepts (besides --help).
std::vector<OptionRule> options_of(CommandKind kind) {
    switch (kind) {
        case CommandKind::Inspect:
            return {{"--save-dir", true}};
        case CommandKind::Create:
            return {{"--tracker", true},    {"--comment", true},  {"--web-seed", true},
                    {"--piece-size", true}, {"--private", false}, {"--source", true}};
        case CommandKind::Run:
            return {{"--exit-when-done", false}, {"--max-seconds", true}};
        case CommandKind::Daemon:
            return {{"--rpc-bind", true},
                    {"--rpc-port", true},
                    {"--watch-dir", true},
                    {"--max-seconds", true},
                    {"--set-rpc-password", true}};
        case CommandKind::Help:
            break;
    }
    return {};
}

Result<double> parse_seconds(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one finite number of zero or more: 1.5 and 1e3 pass, 5s fails because
    // end stops at the s, and empty text sets the error code. from_chars also reads inf and nan,
    // hence the isfinite test.
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0) {
        return fail("--max-seconds needs a number of seconds, got '" + std::string(text) + "'");
    }
    return value;
}

// Bytes, or KiB/MiB with a K or M suffix; whether it is a usable piece size
// is the creation's to judge.
Result<uint64_t> parse_piece_size(std::string_view text) {
    uint64_t unit = 1;
    std::string_view digits = text;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        unit = 1024;
        digits.remove_suffix(1);
    } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
        unit = 1024 * 1024;
        digits.remove_suffix(1);
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
        value == 0 || value > (uint64_t(1) << 40) / unit) {
        return fail("--piece-size needs a size such as 262144, 256K or 1M, got '" +
                    std::string(text) + "'");
    }
    return value * unit;
}

Result<void> set_option(CliOptions& options, std::string_view name, const std::string& value) {
    if (name == "--save-dir") {
        options.save_dir = value;
    } else if (name == "--tracker") {
        options.trackers_given = true;
        options.trackers.push_back(value);
    } else if (name == "--web-seed") {
        options.web_seeds.push_back(value);
    } else if (name == "--source") {
        options.source_tag = value;
    } else if (name == "--private") {
        options.private_torrent = true;
    } else if (name == "--piece-size") {
        auto size = parse_piece_size(value);
        if (!size) return fail(size.error());
        options.piece_length = *size;
    } else if (name == "--comment") {
        options.comment = value;
    } else if (name == "--exit-when-done") {
        options.exit_when_done = true;
    } else if (name == "--max-seconds") {
        auto seconds = parse_seconds(value);
        if (!seconds) return fail(seconds.error());
        options.max_seconds = *seconds;
    } else if (name == "--rpc-bind") {
        options.rpc_bind = value;
    } else if (name == "--rpc-port") {
        uint16_t port = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (error != std::errc{} || end != value.data() + value.size() || port == 0)
            return fail("--rpc-port needs a port number (1-65535), got '" + value + "'");
        options.rpc_port = port;
    } else if (name == "--watch-dir") {
        options.watch_dir = value;
    } else if (name == "--set-rpc-password") {
        if (value.empty() || value.find(':') != std::string::npos)
            return fail("--set-rpc-password needs a user name without ':'");
        options.set_rpc_password_user = value;
    }
    return {};
}

}  // namespace

std::string version_text() {
    return std::string("velmora-cli ") + VELMORA_VERSION + "\n";
}

std::string_view usage_text(CommandKind topic) {
    switch (topic) {
        case CommandKind::Inspect:
            return kInspectUsage;
        case CommandKind::Create:
            return kCreateUsage;
        case CommandKind::Run:
            return kRunUsage;
        case CommandKind::Daemon:
            return kDaemonUsage;
        case CommandKind::Help:
            break;
    }
    return kGeneralUsage;
}

Result<CliOptions> parse_cli(const std::vector<std::string>& args) {
    CliOptions options;
    if (args.empty()) return fail("missing command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") return options;
    if (command == "--version") {
        if (args.size() > 1) return fail("--version takes no arguments");
        options.show_version = true;
        return options;
    }
    if (command == "inspect") {
        options.kind = CommandKind::Inspect;
    } else if (command == "create") {
        options.kind = CommandKind::Create;
    } else if (command == "run") {
        options.kind = CommandKind::Run;
    } else if (command == "daemon") {
        options.kind = CommandKind::Daemon;
    } else if (command.starts_with("-")) {
        return fail("unknown option '" + command + "'");
    } else {
        return fail("unknown command '" + command + "'");
    }

    const std::vector<OptionRule> accepted = options_of(options.kind);
    bool only_operands = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-" alone and everything after "--" are operands; so is any text
        // not starting with "-" (magnet links, paths).
        if (only_operands || arg == "-" || !arg.starts_with("-")) {
            options.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_operands = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            CliOptions help;
            help.help_topic = options.kind;
            return help;
        }
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        if (size_t eq = name.find('='); eq != std::string_view::npos && name.starts_with("--")) {
            inline_value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        auto rule = std::find_if(accepted.begin(), accepted.end(),
                                 [&](const OptionRule& s) { return s.name == name; });
        if (rule == accepted.end()) return fail("unknown option '" + std::string(name) + "'");
        std::string value;
        if (rule->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return fail("option '" + std::string(name) + "' needs a value");
            }
        } else if (inline_value) {
            return fail("option '" + std::string(name) + "' takes no value");
        }
        auto set = set_option(options, name, value);
        if (!set) return fail(set.error());
    }

    size_t wanted = options.kind == CommandKind::Inspect  ? 1
                    : options.kind == CommandKind::Create ? 2
                                                          : 0;
    if (options.kind == CommandKind::Daemon) {
        if (!options.operands.empty()) return fail("daemon takes no operands");
        return options;
    }
    if (options.kind != CommandKind::Run && options.operands.size() != wanted) {
        return fail(std::string(command) + " needs " +
                    (wanted == 1 ? "SOURCE" : "SOURCE and OUTPUT"));
    }
    return options;
}

}  // namespace velmora::cli
