#include "shell/association.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "shell/desktop_entry.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// A reg call touches one small file; anything slower is a hung helper.
constexpr std::chrono::seconds kRegTimeout{10};

std::string class_key(std::string_view below) {
    return std::string(kClassRoot) + "\\" + std::string(below);
}

// A run ends in one of three ways: never started (start_error set, output left at its defaults),
// started but timed out or exited non-zero, or succeeded. Code that reports errors must test
// started before ok(), because ok() is false for both kinds of failure.
struct RegRun {
    bool started = false;
    std::string start_error;
    platform::ProcessOutput output;
    bool ok() const { return started && output.exit_code == 0 && !output.timed_out; }
};

RegRun run_reg(const AssociationEnvironment& env, std::vector<std::string> args) {
    // The program path becomes element 0, so callers pass only the subcommand and its operands.
    // Each operand is its own element, so backslashes and spaces in keys need no shell quoting.
    args.insert(args.begin(), env.reg_program.string());
    RegRun run;
    auto result = platform::run_process(args, kRegTimeout);
    if (!result) {
        run.start_error = result.error();
        return run;
    }
    run.started = true;
    run.output = std::move(*result);
    return run;
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

fs::path data_home_folder() {
    const char* value = std::getenv("XDG_DATA_HOME");
    // The XDG base directory rules tell programs to ignore a relative value, so only an absolute
    // path is taken. Unset, empty and relative values fall through to .local/share under the
    // profile folder, or under the working directory when no profile folder is known.
    if (value != nullptr && value[0] == '/') return value;
    return platform::profile_folder().value_or(fs::path(".")) / ".local" / "share";
}

}  // namespace

std::string resolve_exe_path_from(bool installed_exists, const std::optional<fs::path>& running) {
    // The installed path wins even while another copy is running, so registering from a build tree
    // still writes the installed client. Taking both facts as arguments keeps the choice free of
    // file system access.
    if (installed_exists) return std::string(kInstalledExePath);
    if (running) return lossy_utf8(running->string());
    return std::string(kInstalledExePath);
}

std::string resolve_exe_path() {
    return resolve_exe_path_from(entry_exists(fs::path(kInstalledExePath)),
                                 platform::current_executable());
}

AssociationEnvironment default_association_environment() {
    AssociationEnvironment env;
    // The helper ships next to the client; an installed copy serves a client
    // run from elsewhere (velmora-cli in a build tree, for instance).
    fs::path beside =
        platform::current_executable().value_or(fs::path()).parent_path() / "velmora-reg";
    fs::path installed = fs::path(kInstalledExePath).parent_path() / "velmora-reg";
    // With neither helper present the neighbouring path stays, and the failure surfaces when the
    // helper is run.
    env.reg_program = (!entry_exists(beside) && entry_exists(installed)) ? installed : beside;
    env.exe_path = resolve_exe_path();
    env.data_home = data_home_folder();
    env.config_home = platform::roaming_app_data_folder().value_or(
        platform::profile_folder().value_or(fs::path(".")) / ".config");
    return env;
}

std::string icon_value(std::string_view exe_path) {
    return "\"" + std::string(exe_path) + "\",0";
}

std::string command_value(std::string_view exe_path) {
    // The quotes around %1 keep a file name with spaces together as one argument.
    return "\"" + std::string(exe_path) + "\" \"%1\"";
}

Result<void, RegistrationFailure> reg_set_value(const AssociationEnvironment& env,
                                                std::string_view key,
                                                const std::optional<std::string>& value_name,
                                                std::string_view data) {
    std::vector<std::string> args{"add", std::string(key)};
    if (value_name) {
        args.push_back("/v");
        args.push_back(*value_name);
    } else {
        args.push_back("/ve");
    }
    args.insert(args.end(), {"/t", "REG_SZ", "/d", std::string(data), "/f"});
    RegRun run = run_reg(env, std::move(args));
    if (!run.started)
        return fail(RegistrationFailure{RegistrationError::HelperNotStarted, run.start_error});
    if (!run.ok())
        return fail(RegistrationFailure{RegistrationError::KeyWriteFailed, std::string(key)});
    return {};
}

bool reg_default_value_mentions_client(const AssociationEnvironment& env, std::string_view key) {
    RegRun run = run_reg(env, {"query", std::string(key), "/ve"});
    // A failed query also answers false, so a missing key and a helper that could not run look
    // alike to callers.
    if (!run.ok()) return false;
    // The marker is lower case, so the output must be lowered before the search:
    // /usr/local/bin/VelmoraBitTorrent then contains velmorabittorrent.
    return ascii_lower(lossy_utf8(run.output.standard_output)).find(kClientMarker) !=
           std::string::npos;
}

AssociationStatus query_association_status(const AssociationEnvironment& env) {
    AssociationStatus status;
    status.exe_path = env.exe_path;
    // Both flags rest on the open commands in the registry; the desktop entry and mimeapps.list
    // are not consulted.
    status.torrent_registered = reg_default_value_mentions_client(
        env, class_key(std::string(kProgId) + "\\shell\\open\\command"));
    status.magnet_registered =
        reg_default_value_mentions_client(env, class_key("magnet\\shell\\open\\command"));
    status.message = std::string(kAssociationCheckedMessage);
    return status;
}

Result<AssociationStatus, RegistrationFailure> register_association(
    const AssociationEnvironment& env) {
    const std::string& exe = env.exe_path;
    const std::string icon = icon_value(exe);
    const std::string command = command_value(exe);
    const std::string prog_id(kProgId);
    const std::string verb = ".torrent\\shell\\" + std::string(kExtraVerbKey);
    struct Write {
        std::string key;
        std::optional<std::string> name;
        std::string data;
    };
    const std::vector<Write> writes = {
        {".torrent", std::nullopt, prog_id},
        {prog_id, std::nullopt, std::string(kProgIdDescription)},
        {prog_id + "\\DefaultIcon", std::nullopt, icon},
        {prog_id + "\\shell\\open", std::nullopt, std::string(kOpenVerbText)},
        {prog_id + "\\shell\\open", "Icon", icon},
        {prog_id + "\\shell\\open\\command", std::nullopt, command},
        {verb, std::nullopt, std::string(kExtraVerbText)},
        {verb, "Icon", icon},
        {verb + "\\command", std::nullopt, command},
        {"magnet", std::nullopt, std::string(kMagnetDescription)},
        {"magnet", "URL Protocol", ""},
        {"magnet\\DefaultIcon", std::nullopt, icon},
        {"magnet\\shell\\open\\command", std::nullopt, command},
    };
    for (const Write& write : writes) {
        auto written = reg_set_value(env, class_key(write.key), write.name, write.data);
        if (!written) return fail(written.error());
    }
    // What a Linux desktop actually consults to hand files and links over.
    if (auto installed = install_desktop_entry(exe, env.data_home, env.config_home); !installed)
        return fail(installed.error());
    AssociationStatus status = query_association_status(env);
    status.message = std::string(kAssociationRegisteredMessage);
    return status;
}

AssociationStatus unregister_association(const AssociationEnvironment& env) {
    const std::string prog_id(kProgId);
    // The `.torrent` default belongs to us only while it names our ProgID.
    RegRun ext = run_reg(env, {"query", class_key(".torrent"), "/ve"});
    // The ProgID contains capitals, so both sides are lowered before comparing. Only the default
    // value is deleted, not the key, which may hold other programs' verbs.
    if (ext.ok() &&
        ascii_lower(lossy_utf8(ext.output.standard_output)).find(ascii_lower(prog_id)) !=
            std::string::npos)
        run_reg(env, {"delete", class_key(".torrent"), "/ve", "/f"});
    // These two keys carry the client's own names, so they go without an ownership check. The
    // outcome of each delete is ignored, so a key that is already gone does not stop the rest of
    // the removal.
    run_reg(env, {"delete", class_key(".torrent\\shell\\" + std::string(kExtraVerbKey)), "/f"});
    run_reg(env, {"delete", class_key(prog_id), "/f"});
    // The magnet class is ours as a whole only while its open command is.
    if (reg_default_value_mentions_client(env, class_key("magnet\\shell\\open\\command")))
        run_reg(env, {"delete", class_key("magnet"), "/f"});
    else if (reg_default_value_mentions_client(env, class_key("magnet\\DefaultIcon")))
        run_reg(env, {"delete", class_key("magnet\\DefaultIcon"), "/f"});
    remove_desktop_entry(env.data_home, env.config_home);
    AssociationStatus status = query_association_status(env);
    status.message = std::string(kAssociationRemovedMessage);
    return status;
}

AssociationStatus query_association_status() {
    return query_association_status(default_association_environment());
}
Result<AssociationStatus, RegistrationFailure> register_association() {
    return register_association(default_association_environment());
}
AssociationStatus unregister_association() {
    return unregister_association(default_association_environment());
}

}  // namespace velmora
