/*
 * Emulates the add, query and delete commands of `reg` over one JSON document. run_reg_command
 * parses the arguments, normalises the key, loads the whole store and passes both to one command
 * function. add and delete_entry change the document in memory and then write it back whole; query
 * only reads. Lookups use linear scans that ignore ASCII case, so a key or value keeps the
 * spelling it was first stored with. The failures handled here come back as exit code 1 with text
 * for standard error.
 */
#include "shell/reg_store.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/text.hpp"
#include "model/state_file.hpp"
#include "platform/file_io.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kRoot = "HKEY_CURRENT_USER";
constexpr std::string_view kDefaultName = "(Default)";
constexpr std::string_view kDone = "The operation completed successfully.\n";
constexpr std::string_view kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

RegCommandResult failure(std::string_view message) {
    return {1, "", std::string(message)};
}

// "HKCU\A\B" or "HKEY_CURRENT_USER\A\B" -> "HKEY_CURRENT_USER\A\B"; other
// hives are not ours to hold.
std::optional<std::string> canonical_key(std::string_view key) {
    // A matching prefix is not enough: the root must end the key or be followed by a backslash.
    // "HKCUX\A" starts with HKCU but leaves "X\A", so neither root accepts it and the result is
    // nullopt.
    for (std::string_view root : {std::string_view("HKCU"), kRoot}) {
        if (!starts_with_ascii_ci(key, root)) continue;
        std::string_view rest = key.substr(root.size());
        if (!rest.empty() && rest.front() != '\\') continue;
        while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
        // Only the root is rewritten; the rest keeps the caller's case. "hkcu\Software\" becomes
        // "HKEY_CURRENT_USER\Software", and "HKCU\" becomes the bare root.
        return std::string(kRoot) + std::string(rest);
    }
    return std::nullopt;
}

bool same_key(std::string_view a, std::string_view b) {
    return ascii_lower(a) == ascii_lower(b);
}
bool is_subkey(std::string_view key, std::string_view parent) {
    // The size test comes first so that the index is in range. The backslash test keeps siblings
    // apart: "...\AB" is not below "...\A", because the character after the parent's length is
    // 'B'.
    return key.size() > parent.size() && key[parent.size()] == '\\' &&
           same_key(key.substr(0, parent.size()), parent);
}

// One parsed command line. The defaults let add work without /t and /d: it then stores an empty
// REG_SZ string.
struct Options {
    std::string command;
    std::string key;
    std::optional<std::string> value_name;  // "" means the default value
    std::string type = "REG_SZ";
    std::string data;
    bool force = false;
};

// Expects the command and key first, then flags in any order and any case. An unknown flag, or one
// that lacks its argument, rejects the whole line. Which flags suit which command is not checked
// here.
std::optional<Options> parse(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    Options o;
    o.command = ascii_lower(args[0]);
    o.key = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string flag = ascii_lower(args[i]);
        const bool has_next = i + 1 < args.size();
        // A value may be named only once, so a second /v or /ve falls through to the final else
        // and is a syntax error. A repeated /t or /d simply overwrites the earlier one.
        if (flag == "/v" && has_next && !o.value_name)
            o.value_name = args[++i];
        else if (flag == "/ve" && !o.value_name)
            o.value_name = "";
        else if (flag == "/t" && has_next)
            o.type = args[++i];
        else if (flag == "/d" && has_next)
            o.data = args[++i];
        else if (flag == "/f")
            o.force = true;
        else
            return std::nullopt;
    }
    return o;
}

// The store: {"HKEY_CURRENT_USER\...": {"": default, "Name": data}, ...}.
std::optional<Json> load(const fs::path& store) {
    std::error_code ec;
    // A store that does not exist yet counts as empty, so the first add needs no setup.
    if (!fs::exists(store, ec)) return Json::object();
    if (!fs::is_regular_file(store, ec)) return std::nullopt;
    std::ifstream in(store, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into a load failure.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // Checking the two-level shape here lets the commands iterate values and call
    // get<std::string>() without type checks of their own.
    for (const auto& [key, values] : doc.items()) {
        if (!values.is_object()) return std::nullopt;
        for (const auto& [name, data] : values.items())
            if (!data.is_string()) return std::nullopt;
    }
    return doc;
}

// An error from creating the folder is not reported separately; the result depends on the file
// replacement that follows.
bool save(const fs::path& store, const Json& doc) {
    std::error_code ec;
    fs::create_directories(store.parent_path(), ec);
    return replaced(replace_file_atomically(store, doc.dump(2) + "\n", 0644));
}

// Scans instead of using the document's own lookup, which is case-sensitive. Returns doc.end()
// when nothing matches.
Json::iterator find_key(Json& doc, std::string_view key) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (same_key(it.key(), key)) return it;
    return doc.end();
}

Json::iterator find_value(Json& values, std::string_view name) {
    for (auto it = values.begin(); it != values.end(); ++it)
        if (same_key(it.key(), name)) return it;
    return values.end();
}

std::string value_line(const std::string& name, const std::string& data) {
    return "    " + (name.empty() ? std::string(kDefaultName) : name) + "    REG_SZ    " + data +
           "\n";
}

// Creates the key if needed and then sets one value; without /v or /ve only the key is made. An
// existing value is replaced only with /f. Each refusal returns before save, so the file stays as
// it was.
RegCommandResult add(Json& doc, const Options& o, const fs::path& store) {
    if (o.type != "REG_SZ") return failure("ERROR: Only REG_SZ values are supported.\n");
    auto key = find_key(doc, o.key);
    if (key == doc.end()) {
        doc[o.key] = Json::object();
        // Inserting into an ordered_json object can move its elements, so the iterator has to be
        // looked up again.
        key = find_key(doc, o.key);
    }
    if (o.value_name) {
        Json& values = key.value();
        auto existing = find_value(values, *o.value_name);
        if (existing != values.end() && !o.force)
            return failure("ERROR: The value exists; use /f to overwrite.\n");
        // Assigning through the iterator keeps the stored spelling. Indexing with the caller's
        // spelling could add a second entry that differs only in case.
        if (existing != values.end())
            existing.value() = o.data;
        else
            values[*o.value_name] = o.data;
    }
    if (!save(store, doc)) return failure("ERROR: Access is denied.\n");
    return {0, std::string(kDone), ""};
}

// Prints the key as stored, then either the one named value or each value in insertion order. A
// key without values still succeeds and prints just its name.
RegCommandResult query(Json& doc, const Options& o) {
    auto key = find_key(doc, o.key);
    if (key == doc.end()) return failure(kNotFound);
    std::string out = "\n" + key.key() + "\n";
    if (o.value_name) {
        auto value = find_value(key.value(), *o.value_name);
        if (value == key.value().end()) return failure(kNotFound);
        out += value_line(value.key(), value.value().get<std::string>());
    } else {
        for (const auto& [name, data] : key.value().items())
            out += value_line(name, data.get<std::string>());
    }
    return {0, out + "\n", ""};
}

RegCommandResult delete_entry(Json& doc, const Options& o, const fs::path& store) {
    if (!o.force) return failure("ERROR: Deleting needs /f.\n");
    if (o.value_name) {
        auto key = find_key(doc, o.key);
        if (key == doc.end()) return failure(kNotFound);
        auto value = find_value(key.value(), *o.value_name);
        if (value == key.value().end()) return failure(kNotFound);
        key.value().erase(value.key());
    } else {
        // Whole-key deletion copies the entries to keep into a new object, so nothing is erased
        // during iteration. Subkeys are separate top-level entries, so deleting "...\A" also drops
        // "...\A\B", even when "...\A" itself was never stored.
        Json kept = Json::object();
        bool found = false;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (same_key(it.key(), o.key) || is_subkey(it.key(), o.key))
                found = true;
            else
                kept[it.key()] = it.value();
        }
        if (!found) return failure(kNotFound);
        doc = std::move(kept);
    }
    if (!save(store, doc)) return failure("ERROR: Access is denied.\n");
    return {0, std::string(kDone), ""};
}

}  // namespace

fs::path reg_store_path() {
    return state_file_location().parent_path() / "velmora_registry.json";
}

// The key is made canonical before any command runs, because the lookups compare full key names.
// The command name is checked last, so a bad key or an unreadable store is reported before an
// unknown command.
RegCommandResult run_reg_command(const std::vector<std::string>& args, const fs::path& store) {
    std::optional<Options> options = parse(args);
    if (!options) return failure("ERROR: Invalid syntax.\n");
    std::optional<std::string> key = canonical_key(options->key);
    if (!key) return failure("ERROR: Invalid key name.\n");
    options->key = *key;
    std::optional<Json> doc = load(store);
    if (!doc) return failure("ERROR: The registry store cannot be read.\n");
    if (options->command == "add") return add(*doc, *options, store);
    if (options->command == "query") return query(*doc, *options);
    if (options->command == "delete") return delete_entry(*doc, *options, store);
    return failure("ERROR: Invalid syntax.\n");
}

}  // namespace velmora
