// The RPC methods on a ClientApp without engine tasks (nothing leaves the
// host): a table of requests and what they answer or change.
#include "rpc/methods.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_test_env.hpp"
#include "rpc/base64.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::rpc {
namespace {

using json = nlohmann::json;

struct Fixture {
    testing::AppTestEnv env;
    ClientApp app{{}};
    RpcMethods methods{"sid"};

    json call(const std::string& body) {
        std::string text = methods.handle(app, body);
        json reply = json::parse(text, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << text;
        return reply;
    }
    json call(const std::string& method, const json& args) {
        return call(json{{"method", method}, {"arguments", args}, {"tag", 7}}.dump());
    }
    std::string add(const std::string& name, const std::string& content) {
        auto path = env.make_torrent(name, content);
        json reply = call("torrent-add", {{"filename", path.string()}});
        EXPECT_EQ(reply["result"], "success") << reply.dump();
        return reply["arguments"]["torrent-added"]["hashString"];
    }
};

// ---- Malformed requests: an error answer, never a crash ----

TEST(RpcMethods, MalformedRequestsGetAnErrorResult) {
    Fixture f;
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[]",
        "42",
        R"({"arguments":{}})",
        R"({"method":7})",
        R"({"method":"no-such-method"})",
        R"({"method":"torrent-get","arguments":[]})",
        R"({"method":"torrent-get","arguments":{"fields":"name"}})",
        R"({"method":"torrent-add","arguments":{"metainfo":"@@@"}})",
        R"({"method":"torrent-add","arguments":{"filename":"relative/path.torrent"}})",
        R"({"method":"torrent-add","arguments":{"filename":"magnet:?dn=no-hash"}})",
        R"({"method":"torrent-add","arguments":{"filename":"http://198.51.100.1/a.torrent"}})",
        R"({"method":"torrent-add","arguments":{"metainfo":"ZGU=","download-dir":"relative"}})",
        R"({"method":"torrent-add","arguments":{"metainfo":"ZGU=","download-dir":"/tmp/../etc"}})",
        R"({"method":"session-set","arguments":{"download-dir":"x"}})",
        R"({"method":"session-set","arguments":{"peer-port":80}})",
        R"({"method":"torrent-set-location","arguments":{"location":"rel"}})",
        R"({"method":"torrent-remove","arguments":{}})",
        R"({"method":"free-space","arguments":{"path":"relative"}})",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const std::string& body : bodies) {
        json reply = f.call(body);
        ASSERT_TRUE(reply.contains("result")) << body;
        EXPECT_NE(reply["result"], "success") << body << " -> " << reply.dump();
    }
}

TEST(RpcMethods, TheTagIsEchoed) {
    Fixture f;
    json reply = f.call("session-get", json::object());
    EXPECT_EQ(reply["tag"], 7);
    EXPECT_EQ(reply["result"], "success");
}

// ---- Session ----

TEST(RpcMethods, SessionGetNamesThisClientAndItsSettings) {
    Fixture f;
    json args = f.call("session-get", json::object())["arguments"];
    EXPECT_EQ(args["version"], rpc_version_text());
    EXPECT_TRUE(args["version"].get<std::string>().starts_with("3.00 (Velmora "));
    EXPECT_EQ(args["rpc-version"], 16);
    EXPECT_EQ(args["rpc-version-minimum"], 14);
    EXPECT_EQ(args["download-dir"], f.app.settings.default_save_dir);
    EXPECT_EQ(args["peer-port"], f.app.settings.listen_port);
    EXPECT_EQ(args["speed-limit-up-enabled"], f.app.settings.max_upload_mbps > 0);
    // Only the asked-for keys, in any spelling.
    json some = f.call("session-get", {{"fields", {"version", "peer_port"}}})["arguments"];
    EXPECT_EQ(some.size(), 2u);
    EXPECT_TRUE(some.contains("peer-port"));
}

TEST(RpcMethods, SessionSetChangesTheStoredSettings) {
    Fixture f;
    json reply = f.call("session-set", {{"download-dir", "/srv/torrents/"},
                                        {"peer-port", 50000},
                                        {"speed-limit-down", 2048},
                                        {"speed-limit-down-enabled", true},
                                        {"speed-limit-up-enabled", false}});
    EXPECT_EQ(reply["result"], "success");
    EXPECT_EQ(f.app.settings.default_save_dir, "/srv/torrents");
    EXPECT_EQ(f.app.settings.listen_port, 50000);
    EXPECT_EQ(f.app.settings.max_download_mbps, 2.0);
    EXPECT_EQ(f.app.settings.max_upload_mbps, 0.0);
    EXPECT_EQ(f.env.stored_state().settings.listen_port, 50000);
}

// The session's kB/s and the settings' tenths of a MB/s map both ways; a
// small cap is rounded up, never to "unlimited".
TEST(RpcMethods, SpeedLimitsMapToTenthsOfAMegabyte) {
    const struct {
        int64_t kib;
        double mbps;
        uint64_t shown;
    } cases[] = {{512, 0.5, 512},
                 {100, 0.1, 102},
                 {1, 0.1, 102},
                 {2048, 2.0, 2048},
                 {1023999, 999.9, 1023898}};
    for (const auto& c : cases) {
        Fixture f;
        f.call("session-set", {{"speed-limit-up", c.kib}, {"speed-limit-up-enabled", true}});
        EXPECT_DOUBLE_EQ(f.app.settings.max_upload_mbps, c.mbps) << c.kib;
        json args = f.call("session-get", json::object())["arguments"];
        EXPECT_EQ(args["speed-limit-up"], c.shown) << c.kib;
    }
}

// ---- Tasks ----

TEST(RpcMethods, AddGetStopStartAndRemove) {
    Fixture f;
    const std::string hash = f.add("one.bin", "first payload");
    f.add("two.bin", "second payload");
    // A second add of the same file is a duplicate.
    json again = f.call("torrent-add",
                        {{"filename", f.env.make_torrent("one.bin", "first payload").string()}});
    EXPECT_TRUE(again["arguments"].contains("torrent-duplicate"));

    json list =
        f.call("torrent-get",
               {{"fields",
                 {"id", "name", "hashString", "status", "totalSize", "percentDone", "queuePosition",
                  "files", "fileStats", "error", "errorString", "downloadDir"}}});
    auto torrents = list["arguments"]["torrents"];
    ASSERT_EQ(torrents.size(), 2u);
    // The oldest task has the smallest id; the newest stands first in the list.
    EXPECT_EQ(torrents[0]["name"], "two.bin");
    EXPECT_EQ(torrents[0]["id"], 2);
    EXPECT_EQ(torrents[1]["id"], 1);
    EXPECT_EQ(torrents[1]["hashString"], hash);
    // The queue starts the oldest first.
    EXPECT_EQ(torrents[1]["queuePosition"], 0);
    EXPECT_EQ(torrents[0]["queuePosition"], 1);
    EXPECT_EQ(torrents[1]["files"][0]["name"], "one.bin");
    EXPECT_EQ(torrents[1]["fileStats"][0]["wanted"], true);

    // By hash where an id is expected.
    EXPECT_EQ(f.call("torrent-stop", {{"ids", {hash}}})["result"], "success");
    EXPECT_EQ(f.app.torrents[1].status, TorrentStatus::Paused);
    json one = f.call("torrent-get", {{"ids", 1}, {"fields", {"status"}}});
    EXPECT_EQ(one["arguments"]["torrents"].size(), 1u);
    EXPECT_EQ(one["arguments"]["torrents"][0]["status"], 0);
    f.call("torrent-start", {{"ids", {1}}});
    EXPECT_NE(f.app.torrents[1].status, TorrentStatus::Paused);

    // Table format: the first row names the columns.
    json table = f.call("torrent-get", {{"fields", {"id", "name"}}, {"format", "table"}});
    EXPECT_EQ(table["arguments"]["torrents"][0], json({"id", "name"}));
    EXPECT_EQ(table["arguments"]["torrents"].size(), 3u);

    EXPECT_EQ(f.call("torrent-remove", {{"ids", {2}}})["result"], "success");
    ASSERT_EQ(f.app.torrents.size(), 1u);
    EXPECT_EQ(f.app.torrents[0].info_hash, hash);
    // Ids stay: the remaining task keeps 1, a new one gets 3.
    f.add("three.bin", "third payload");
    json after = f.call("torrent-get", {{"fields", {"id", "name"}}});
    EXPECT_EQ(after["arguments"]["torrents"][0]["id"], 3);
    EXPECT_EQ(after["arguments"]["torrents"][1]["id"], 1);
}

// Every field a remote asks for is answered, and the statuses and errors
// take Transmission's numbers.
TEST(RpcMethods, TorrentGetAnswersEveryFieldAndMapsStatuses) {
    Fixture f;
    f.add("one.bin", "first payload");
    const std::vector<std::string> fields = {
        "id",           "hashString",    "name",           "status",       "totalSize",
        "sizeWhenDone", "leftUntilDone", "percentDone",    "rateDownload", "rateUpload",
        "eta",          "uploadedEver",  "downloadedEver", "uploadRatio",  "error",
        "errorString",  "isFinished",    "downloadDir",    "addedDate",    "peersConnected",
        "files",        "fileStats",     "trackers",       "trackerStats", "peers",
        "pieceCount",   "pieceSize",     "magnetLink",     "comment",      "creator",
        "isPrivate",    "queuePosition"};
    json all = f.call("torrent-get", {{"fields", fields}})["arguments"]["torrents"];
    ASSERT_EQ(all.size(), 1u);
    for (const std::string& field : fields) EXPECT_TRUE(all[0].contains(field)) << field;

    struct StatusCase {
        TorrentStatus status;
        int number;
        int error;
    };
    const StatusCase cases[] = {{TorrentStatus::Downloading, 4, 0}, {TorrentStatus::Seeding, 6, 0},
                                {TorrentStatus::Completed, 6, 0},   {TorrentStatus::Paused, 0, 0},
                                {TorrentStatus::Checking, 2, 0},    {TorrentStatus::Error, 0, 3}};
    for (const StatusCase& c : cases) {
        f.app.torrents[0].status = c.status;
        f.app.torrents[0].error_detail = "disk full";
        json t =
            f.call("torrent-get",
                   {{"fields", {"status", "error", "errorString"}}})["arguments"]["torrents"][0];
        EXPECT_EQ(t["status"], c.number) << int(c.status);
        EXPECT_EQ(t["error"], c.error) << int(c.status);
        EXPECT_EQ(t["errorString"], c.error != 0 ? "disk full" : "") << int(c.status);
    }
    // Verify and re-announce are accepted by id.
    f.app.torrents[0].status = TorrentStatus::Paused;
    EXPECT_EQ(f.call("torrent-verify", {{"ids", {1}}})["result"], "success");
    EXPECT_EQ(f.call("torrent-reannounce", {{"ids", {1}}})["result"], "success");
}

TEST(RpcMethods, AddFromMetainfoPausedIntoAFolder) {
    Fixture f;
    auto path = f.env.make_torrent("up.bin", "uploaded");
    std::string bytes = testing::read_file(path);
    std::string encoded =
        base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    json reply = f.call("torrent-add",
                        {{"metainfo", encoded}, {"paused", true}, {"download-dir", "/srv/x"}});
    ASSERT_EQ(reply["result"], "success") << reply.dump();
    ASSERT_EQ(f.app.torrents.size(), 1u);
    EXPECT_EQ(f.app.torrents[0].status, TorrentStatus::Paused);
    EXPECT_EQ(f.app.torrents[0].save_dir, "/srv/x");
}

TEST(RpcMethods, AddMagnet) {
    Fixture f;
    json reply =
        f.call("torrent-add",
               {{"filename", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=m"}});
    ASSERT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_EQ(reply["arguments"]["torrent-added"]["hashString"],
              "0123456789abcdef0123456789abcdef01234567");
}

TEST(RpcMethods, FilesWantedAndPriorities) {
    Fixture f;
    f.add("f.bin", "file");
    f.call("torrent-set", {{"ids", {1}}, {"files-unwanted", {0}}});
    EXPECT_EQ(f.app.torrents[0].files[0].priority, FilePriority::Skip);
    f.call("torrent-set", {{"ids", {1}}, {"files-wanted", json::array()}});
    EXPECT_EQ(f.app.torrents[0].files[0].priority, FilePriority::Normal);
    f.call("torrent-set", {{"ids", {1}}, {"priority-high", {0}}});
    EXPECT_EQ(f.app.torrents[0].files[0].priority, FilePriority::High);
    // Out-of-range indices are ignored.
    EXPECT_EQ(f.call("torrent-set", {{"ids", {1}}, {"files-unwanted", {5, -1}}})["result"],
              "success");
    EXPECT_EQ(f.app.torrents[0].files[0].priority, FilePriority::High);
}

TEST(RpcMethods, QueueMovesFollowTheStartOrder) {
    Fixture f;
    f.add("a.bin", "a");
    f.add("b.bin", "b");
    f.add("c.bin", "c");  // list: c(3) b(2) a(1)
    auto names = [&] {
        std::string out;
        for (const TorrentItem& t : f.app.torrents) out += t.name.substr(0, 1);
        return out;
    };
    // Downloads start from the bottom of the list: a runs first.
    EXPECT_EQ(names(), "cba");
    f.call("queue-move-top", {{"ids", {3}}});
    EXPECT_EQ(names(), "bac");
    f.call("queue-move-bottom", {{"ids", {3}}});
    EXPECT_EQ(names(), "cba");
    f.call("queue-move-up", {{"ids", {2}}});
    EXPECT_EQ(names(), "cab");
    f.call("queue-move-down", {{"ids", {2}}});
    EXPECT_EQ(names(), "cba");
}

TEST(RpcMethods, StartQueuesAndStartNowRunsPastTheLimit) {
    Fixture f;
    f.add("a.bin", "a");
    f.add("b.bin", "b");  // list: b(2) a(1)
    EXPECT_EQ(f.call("session-set", {{"download-queue-size", 1}})["result"], "success");
    EXPECT_EQ(f.app.settings.max_active_downloads, 1u);
    json session = f.call("session-get", json::object())["arguments"];
    EXPECT_EQ(session["download-queue-enabled"], true);
    EXPECT_EQ(session["download-queue-size"], 1);

    f.call("torrent-stop", {{"ids", {1, 2}}});
    f.call("torrent-start", {{"ids", {1, 2}}});
    EXPECT_EQ(f.app.torrents[0].status, TorrentStatus::Downloading);
    EXPECT_TRUE(f.app.torrents[0].queue_waiting) << "b waits behind a";
    EXPECT_FALSE(f.app.torrents[0].force_started);
    auto status_of = [&](int id) {
        return f.call(
            "torrent-get",
            {{"ids", {id}}, {"fields", {"status"}}})["arguments"]["torrents"][0]["status"];
    };
    EXPECT_EQ(status_of(2), 3) << "download wait";
    EXPECT_EQ(status_of(1), 4) << "downloading";

    f.call("torrent-start-now", {{"ids", {2}}});
    EXPECT_FALSE(f.app.torrents[0].queue_waiting);
    EXPECT_TRUE(f.app.torrents[0].force_started);
    EXPECT_EQ(status_of(2), 4);

    EXPECT_EQ(f.call("session-set", {{"download-queue-enabled", false}})["result"], "success");
    EXPECT_EQ(f.app.settings.max_active_downloads, 0u);
    EXPECT_EQ(f.call("session-get", json::object())["arguments"]["download-queue-enabled"], false);
}

TEST(RpcMethods, SetLocationMovesTheFilesAndRefusesAnotherTasksFiles) {
    Fixture f;
    f.add("m.bin", "move me");
    f.add("n.bin", "stay");
    TorrentItem& m = f.app.torrents[1];
    std::filesystem::create_directories(m.save_dir);
    testing::write_file(std::filesystem::path(m.save_dir) / "m.bin", "move me");
    const std::string target = (f.env.root() / "moved").string();
    // Inside the other task's payload file: refused.
    const std::string inside = f.app.torrents[0].save_dir + "/n.bin/sub";
    EXPECT_NE(f.call("torrent-set-location",
                     {{"ids", {1}}, {"location", inside}, {"move", true}})["result"],
              "success");
    json reply =
        f.call("torrent-set-location", {{"ids", {1}}, {"location", target}, {"move", true}});
    ASSERT_EQ(reply["result"], "success") << reply.dump();
    EXPECT_EQ(f.app.torrents[1].save_dir, target);
    EXPECT_EQ(testing::read_file(std::filesystem::path(target) / "m.bin"), "move me");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(f.app.torrents[0].save_dir) / "m.bin"));
}

TEST(RpcMethods, StatsFreeSpaceAndPortTest) {
    Fixture f;
    f.add("s.bin", "stats");
    json stats = f.call("session-stats", json::object())["arguments"];
    EXPECT_EQ(stats["torrentCount"], 1);
    EXPECT_TRUE(stats.contains("cumulative-stats"));
    json space = f.call("free-space", {{"path", "/"}})["arguments"];
    EXPECT_GT(space["size-bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(f.call("port-test", json::object())["arguments"]["port-is-open"], false);
    EXPECT_NE(f.call("torrent-rename-path",
                     {{"ids", {1}}, {"path", "s.bin"}, {"name", "t.bin"}})["result"],
              "success");
}

// ---- JSON-RPC 2.0 with snake_case names ----

TEST(RpcMethods, JsonRpcFormWithSnakeCaseNames) {
    Fixture f;
    f.add("j.bin", "json rpc");
    json reply = f.call(
        R"({"jsonrpc":"2.0","method":"torrent_get","params":{"fields":["id","hash_string","percent_done"]},"id":5})");
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], 5);
    auto t = reply["result"]["torrents"][0];
    EXPECT_EQ(t["id"], 1);
    EXPECT_TRUE(t.contains("hash_string"));
    EXPECT_TRUE(t.contains("percent_done"));
    json session = f.call(R"({"jsonrpc":"2.0","method":"session_get","id":"x"})");
    EXPECT_EQ(session["result"]["rpc_version"], 16);
    json error = f.call(R"({"jsonrpc":"2.0","method":"nope","id":1})");
    EXPECT_EQ(error["error"]["code"], -32601);
    json parse = f.call(R"({"jsonrpc":"2.0",)");
    EXPECT_EQ(parse["error"]["code"], -32700);
}

}  // namespace
}  // namespace velmora::rpc
