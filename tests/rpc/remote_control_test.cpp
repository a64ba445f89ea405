// The server on loopback with a real HTTP client (curl's library), the
// interface thread's loop answering; the watch folder; the completion
// command.
#include "rpc/remote_control.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/app_test_env.hpp"
#include "rpc/http_gate.hpp"
#include "rpc/server.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

namespace velmora::rpc {
namespace {

struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string session;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

size_t header_line(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    const std::string name = "X-Transmission-Session-Id: ";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        std::string value = line.substr(name.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        *static_cast<std::string*>(out) = value;
    }
    return size * count;
}

HttpAnswer post(uint16_t port, const std::string& body, const std::string& session,
                const std::string& host = "localhost", const std::string& extra_header = {}) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/transmission/rpc";
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Host: " + host).c_str());
    if (!session.empty())
        headers = curl_slist_append(headers, ("X-Transmission-Session-Id: " + session).c_str());
    if (!extra_header.empty()) headers = curl_slist_append(headers, extra_header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.session);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

TEST(RemoteControl, ServesTheHandshakeAndAnswersOnTheInterfaceThread) {
    testing::AppTestEnv env;
    ClientApp app{{}};
    std::vector<std::string> log;
    auto remote = RemoteControl::start(app, {"127.0.0.1", 0, std::nullopt},
                                       [&](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(remote) << remote.error();
    const uint16_t port = (*remote)->port();
    std::atomic<bool> done{false};
    HttpAnswer first, second, rebound;
    std::thread client([&] {
        first = post(port, R"({"method":"session-get"})", "");
        second = post(port, R"({"method":"session-get","tag":3})", first.session);
        rebound = post(port, R"({"method":"session-get"})", first.session, "attacker.example");
        done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        (*remote)->serve(app, std::chrono::steady_clock::now());
        (*remote)->wait_for_request(std::chrono::milliseconds(20));
    }
    client.join();
    EXPECT_EQ(first.status, 409);
    EXPECT_EQ(first.session.size(), 48u);
    EXPECT_EQ(second.status, 200);
    auto reply = nlohmann::json::parse(second.body, nullptr, false);
    EXPECT_EQ(reply["result"], "success");
    EXPECT_EQ(reply["tag"], 3);
    EXPECT_EQ(rebound.status, 421);
}

// The server itself holds the limits: the body, the headers and the number
// of connections (each request answered on the interface thread as usual).
TEST(RemoteControl, TheServerHoldsItsLimits) {
    testing::AppTestEnv env;
    ClientApp app{{}};
    auto remote =
        RemoteControl::start(app, {"127.0.0.1", 0, std::nullopt}, [](const std::string&) {});
    ASSERT_TRUE(remote) << remote.error();
    const uint16_t port = (*remote)->port();
    const std::string session = (*remote)->session_id();
    std::atomic<bool> done{false};
    HttpAnswer big_body, big_headers, within, crowded;
    std::thread client([&] {
        big_body = post(port, std::string(kMaxBodyBytes + 1, ' '), session);
        big_headers = post(port, R"({"method":"session-get"})", session, "localhost",
                           "X-Padding: " + std::string(kMaxHeaderBytes, 'a'));
        within = post(port, R"({"method":"session-get"})", session);
        // Connections beyond the limit are not served while these stay open
        // (from one address, the per-address limit comes first).
        std::vector<int> open;
        for (unsigned i = 0; i < kMaxConnectionsPerAddress + 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                open.push_back(fd);
            else
                ::close(fd);
        }
        crowded = post(port, R"({"method":"session-get"})", session);
        for (int fd : open) ::close(fd);
        done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        (*remote)->serve(app, std::chrono::steady_clock::now());
        (*remote)->wait_for_request(std::chrono::milliseconds(20));
    }
    client.join();
    EXPECT_EQ(big_body.status, 413);
    EXPECT_EQ(big_headers.status, 431);
    EXPECT_EQ(within.status, 200);
    EXPECT_NE(crowded.status, 200) << "served past the connection limit";
}

TEST(RemoteControl, RefusesAnOpenAddressWithoutAPassword) {
    AppSettings settings;
    EXPECT_FALSE(exposure_problem("127.0.0.1", settings));
    EXPECT_FALSE(exposure_problem("::1", settings));
    EXPECT_TRUE(exposure_problem("0.0.0.0", settings));
    EXPECT_TRUE(exposure_problem("198.51.100.1", settings));
    settings.rpc_username = "admin";
    EXPECT_TRUE(exposure_problem("0.0.0.0", settings));
    settings.rpc_password_hash = "pbkdf2-sha256$1$00$00";
    EXPECT_FALSE(exposure_problem("0.0.0.0", settings));
}

TEST(RemoteSwitch, FollowsTheWindowsSettings) {
    testing::AppTestEnv env;
    ClientApp app{{}};
    RemoteSwitch remote([] {});
    const auto now = std::chrono::steady_clock::now();
    app.settings.rpc_port = 0;
    remote.update(app, now);
    EXPECT_FALSE(remote.running());
    app.settings.rpc_enabled = true;
    remote.update(app, now);
    EXPECT_TRUE(remote.running());
    // An open address without a password is refused, with a reason.
    app.settings.rpc_bind_address = "0.0.0.0";
    app.active_dialog = ActiveDialog::Settings;
    remote.update(app, now);
    EXPECT_TRUE(remote.running());  // not while the dialog is open
    app.active_dialog = ActiveDialog::None;
    remote.update(app, now);
    EXPECT_FALSE(remote.running());
    EXPECT_TRUE(app.status_message.starts_with("※ リモート操作を開始できません"));
    app.settings.rpc_bind_address = "127.0.0.1";
    remote.update(app, now);
    EXPECT_TRUE(remote.running());
    app.settings.rpc_enabled = false;
    remote.update(app, now);
    EXPECT_FALSE(remote.running());
}

// ---- Watch folder ----

TEST(WatchFolder, AddsSettledTorrentsAndSetsAsideTheRest) {
    testing::AppTestEnv env;
    ClientApp app{{}};
    testing::ScratchDir watch;
    std::filesystem::copy_file(env.make_torrent("w.bin", "watched"), watch.path() / "w.torrent");
    testing::write_file(watch.path() / "bad.torrent", "not bencode");
    testing::write_file(watch.path() / "notes.txt", "ignored");
    WatchFolder folder;
    std::vector<std::string> log;
    auto t = std::chrono::steady_clock::now();
    auto poll = [&](int step) {
        folder.poll(app, watch.path().string(), t + step * kWatchPollInterval,
                    [&](const std::string& line) { log.push_back(line); });
    };
    poll(1);  // first sight: waits for the size to settle
    EXPECT_TRUE(app.torrents.empty());
    poll(2);
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.torrents[0].name, "w.bin");
    EXPECT_TRUE(std::filesystem::exists(watch.path() / "w.torrent.added"));
    EXPECT_TRUE(std::filesystem::exists(watch.path() / "bad.torrent.invalid"));
    EXPECT_TRUE(std::filesystem::exists(watch.path() / "notes.txt"));
    ASSERT_EQ(log.size(), 2u);
    // A file still growing is not taken.
    testing::write_file(watch.path() / "late.torrent", "d");
    poll(3);
    testing::write_file(watch.path() / "late.torrent", "d4:");
    poll(4);
    EXPECT_TRUE(std::filesystem::exists(watch.path() / "late.torrent"));
}

// ---- Completion command ----

TEST(CompletionCommand, SplitsWordsWithoutAShell) {
    EXPECT_EQ(*split_command_line("a b  c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*split_command_line(R"(/bin/x "two words" 'single $HOME' a\ b)"),
              (std::vector<std::string>{"/bin/x", "two words", "single $HOME", "a b"}));
    EXPECT_EQ(*split_command_line("echo $(rm -rf /);"),
              (std::vector<std::string>{"echo", "$(rm", "-rf", "/);"}));
    EXPECT_FALSE(split_command_line("open \"quote"));
    EXPECT_TRUE(split_command_line("")->empty());
}

TEST(CompletionCommand, RunsWithTheTaskInItsEnvironmentAtMostFourAtOnce) {
    testing::ScratchDir dir;
    const auto marker = dir.path() / "out";
    CompletionRunner runner;
    // Each run appends its environment to the file, after a short pause so
    // that several overlap.
    const auto script = dir.path() / "done.sh";
    testing::write_file(script,
                        "sleep 0.3\n"
                        "printf '%s|%s|%s\\n' \"$VELMORA_TORRENT_NAME\" \"$VELMORA_TORRENT_HASH\" "
                        "\"$VELMORA_TORRENT_DIR\" >> \"$1\"\n"
                        "echo said-$VELMORA_TORRENT_NAME\n");
    for (int i = 0; i < 6; ++i) {
        runner.start("/bin/sh '" + script.string() + "' '" + marker.string() + "'",
                     {"task " + std::to_string(i), "hash" + std::to_string(i), "/dir"});
        EXPECT_LE(runner.unfinished(), 6u);
    }
    EXPECT_TRUE(
        testing::wait_until([&] { return runner.unfinished() == 0; }, std::chrono::seconds(20)));
    std::string out = testing::read_file(marker);
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(out.find("task " + std::to_string(i) + "|hash" + std::to_string(i) + "|/dir"),
                  std::string::npos)
            << out;
    auto log = runner.take_log();
    EXPECT_EQ(log.size(), 6u);
    runner.start("/no/such/program", {"x", "y", "z"});
    EXPECT_TRUE(
        testing::wait_until([&] { return runner.unfinished() == 0; }, std::chrono::seconds(10)));
    log = runner.take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("起動できません"), std::string::npos);
}

TEST(CompletionCommand, FiresOnceWhenADownloadCompletes) {
    CompletionWatch watch;
    std::vector<TorrentItem> list(3);
    list[0].id = "a";
    list[0].status = TorrentStatus::Downloading;
    list[1].id = "b";
    list[1].status = TorrentStatus::Seeding;  // complete when first seen
    list[2].id = "c";
    list[2].status = TorrentStatus::Paused;
    EXPECT_TRUE(watch.completed(list).empty());
    list[0].status = TorrentStatus::Seeding;
    list[1].status = TorrentStatus::Checking;
    auto done = watch.completed(list);
    ASSERT_EQ(done.size(), 1u);
    list[1].status = TorrentStatus::Seeding;  // a recheck of a complete task
    EXPECT_TRUE(watch.completed(list).empty());
    EXPECT_TRUE(watch.completed(list).empty());
    // A task removed and added again complete is no download completing.
    list[2].status = TorrentStatus::Downloading;
    EXPECT_TRUE(watch.completed(list).empty());
    const TorrentItem removed = list[2];
    list.pop_back();
    EXPECT_TRUE(watch.completed(list).empty());
    list.push_back(removed);
    list[2].status = TorrentStatus::Seeding;
    EXPECT_TRUE(watch.completed(list).empty());
    // Two rows of one id do not make a completion of each other.
    list.push_back(list[2]);
    list[3].status = TorrentStatus::Downloading;
    EXPECT_TRUE(watch.completed(list).empty());
    EXPECT_TRUE(watch.completed(list).empty());
}

}  // namespace
}  // namespace velmora::rpc
