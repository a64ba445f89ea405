// Command-line parsing of velmora-cli, all in one place: which command, its
// operands and options. Pure; the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmora::cli {

enum class CommandKind : uint8_t { Help = 0, Inspect = 1, Create = 2, Run = 3, Daemon = 4 };

struct CliOptions {
    CommandKind kind = CommandKind::Help;
    // For Help: the command whose help was asked for (Help itself = general).
    CommandKind help_topic = CommandKind::Help;
    bool show_version = false;  // --version: print the version and stop
    std::vector<std::string> operands;
    // inspect
    std::optional<std::string> save_dir;
    // create
    std::vector<std::string> trackers;  // each --tracker, one tier each
    bool trackers_given = false;        // false: the built-in tracker
    std::optional<std::string> comment;
    std::vector<std::string> web_seeds;
    std::optional<std::string> source_tag;
    bool private_torrent = false;
    uint64_t piece_length = 0;  // 0: automatic
    // run
    bool exit_when_done = false;
    std::optional<double> max_seconds;
    // daemon (also --max-seconds)
    std::optional<std::string> rpc_bind;
    std::optional<uint16_t> rpc_port;
    std::optional<std::string> watch_dir;
    std::optional<std::string> set_rpc_password_user;
};

// The arguments after the program name. An error is the text to print
// before the usage hint; the caller exits with kExitUsage.
Result<CliOptions> parse_cli(const std::vector<std::string>& args);

std::string_view usage_text(CommandKind topic);
// "velmora-cli 1.1.0" and a line feed: the program's name and version.
std::string version_text();

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 3;

}  // namespace velmora::cli
