// Any bytes as an RPC request: the first line is the Host header and the
// second the Authorization header the gate sees; the rest is the body the
// methods answer, on one application object in a scratch folder. The answer
// is always a JSON object. Requests naming a folder or a file (paths, file
// deletion, moves) are not run: they would act on the machine's own files.
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "rpc/http_gate.hpp"
#include "rpc/methods.hpp"

namespace {

bool names_a_path(const nlohmann::json& value) {
    if (value.is_object()) {
        for (const auto& [key, element] : value.items()) {
            std::string k;
            for (char c : key)
                if (c != '-' && c != '_') k += char(std::tolower(static_cast<unsigned char>(c)));
            if (k == "deletelocaldata" || k == "location" || k == "downloaddir" ||
                k == "filename" || k == "path" || k == "move")
                return true;
            if (names_a_path(element)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (names_a_path(element)) return true;
    }
    return false;
}

velmora::ClientApp& app() {
    static velmora::ClientApp* instance = [] {
        auto root = std::filesystem::temp_directory_path() / "velmora-rpc-fuzz";
        std::filesystem::create_directories(root);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        return new velmora::ClientApp({});
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    velmora::rpc::HttpRequest request;
    request.method = "POST";
    request.path = "/transmission/rpc";
    request.peer = "192.0.2.1";
    request.headers = {
        {"host", text.substr(0, first)},
        {"authorization",
         first == std::string::npos ? "" : text.substr(first + 1, second - first - 1)},
        {"x-transmission-session-id", "s"}};
    request.body = second == std::string::npos ? "" : text.substr(second + 1);
    static velmora::rpc::HttpGate gate({"u", "pbkdf2-sha256$1$00$00", {"localhost"}}, "s");
    (void)gate.check(request, velmora::rpc::HttpGate::Clock::now());

    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (!parsed.is_discarded() && names_a_path(parsed)) return 0;
    static velmora::rpc::RpcMethods methods("s");
    velmora::ClientApp& client = app();
    std::string answer = methods.handle(client, request.body);
    if (!nlohmann::json::parse(answer, nullptr, false).is_object()) abort();
    if (client.torrents.size() > 20) client.torrents.clear();
    return 0;
}
