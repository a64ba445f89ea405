// The per-user value store behind `velmora-reg`, the client's stand-in for
// the `reg` tool on systems without a registry. It takes the same arguments:
//   add    KEY (/v NAME | /ve) /t REG_SZ /d DATA /f
//   query  KEY (/v NAME | /ve)
//   delete KEY [/v NAME | /ve] /f
// Keys live below HKCU (HKEY_CURRENT_USER) only and compare without regard
// to ASCII case; a key's subkeys are the keys that extend it by "\...".
// Values are kept in one JSON file beside the state file, replaced as a
// whole on every change. One call per process; no threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

// <state folder>/velmora_registry.json.
std::filesystem::path reg_store_path();

struct RegCommandResult {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs one command (arguments after the program name) against the store.
RegCommandResult run_reg_command(const std::vector<std::string>& args,
                                 const std::filesystem::path& store);

}  // namespace velmora
