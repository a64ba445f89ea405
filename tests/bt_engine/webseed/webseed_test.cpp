#include "bt_engine/webseed/webseed.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_engine/wire/peer_wire.hpp"
#include "common/sha1.hpp"
#include "testing/engine_settings.hpp"
#include "testing/fake_servers.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

using velmora::testing::FakeHttpListener;
using velmora::testing::header_value;
using velmora::testing::request_target;
using velmora::testing::ScratchDir;
using velmora::testing::send_all;

// ---- A fake mirror on loopback ----

// Serves files by request target with byte ranges, one request per
// connection, or misbehaves as told. All waits are bounded.
class FakeMirror {
  public:
    enum class Mode : uint8_t {
        Normal,
        IgnoreRange,  // 200 with the whole file
        Status,       // the given status with a small body
        ShortBody,    // a clean reply with half of the range
        Truncated,    // Content-Length of the range, half sent, then close
        Reset,        // connection reset after the request
        CorruptByte,  // the range with its first byte flipped
        Stall,        // headers and one byte, then silence
        LongStall,    // the same for 10 s, longer than any pause may take to be seen
    };
    struct Request {
        std::string target;
        std::string range;
        std::string user_agent;
    };

    explicit FakeMirror(std::map<std::string, std::string> files)
        : files_(std::move(files)),
          listener_([this](int client, const std::string& head) { serve(client, head); }) {}

    void set_mode(Mode mode, int status = 404) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
        status_ = status;
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    static std::string reply(int status, const std::string& body, size_t claimed_length) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(claimed_length) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    void serve(int client, const std::string& head) {
        Request request{request_target(head), header_value(head, "Range"),
                        header_value(head, "User-Agent")};
        Mode mode;
        int status;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            mode = mode_;
            status = status_;
        }
        const auto file = files_.find(request.target);
        if (mode == Mode::Status || file == files_.end()) {
            send_all(client, reply(mode == Mode::Status ? status : 404, "x", 1));
            return;
        }
        const std::string& content = file->second;
        if (mode == Mode::Reset) {
            linger hard{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
        }
        if (mode == Mode::IgnoreRange) {
            send_all(client, reply(200, content, content.size()));
            return;
        }
        uint64_t first = 0;
        uint64_t last = content.empty() ? 0 : content.size() - 1;
        if (request.range.starts_with("bytes=")) {
            const size_t dash = request.range.find('-');
            first = std::stoull(request.range.substr(6, dash - 6));
            last = std::min<uint64_t>(std::stoull(request.range.substr(dash + 1)), last);
        }
        std::string part = first <= last ? content.substr(first, last - first + 1) : "";
        switch (mode) {
            case Mode::ShortBody:
                part.resize(part.size() / 2);
                send_all(client, reply(206, part, part.size()));
                break;
            case Mode::Truncated:
                send_all(client, reply(206, part.substr(0, part.size() / 2), part.size()));
                break;
            case Mode::CorruptByte:
                if (!part.empty()) part[0] = static_cast<char>(part[0] ^ 0x5a);
                send_all(client, reply(206, part, part.size()));
                break;
            case Mode::Stall:
            case Mode::LongStall:
                send_all(client, reply(206, part.substr(0, 1), part.size()));
                for (int i = 0; i < (mode == Mode::Stall ? 30 : 100) && !listener_.stopping(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            default:
                send_all(client, reply(206, part, part.size()));
                break;
        }
    }

    std::map<std::string, std::string> files_;
    std::mutex mutex_;
    Mode mode_ = Mode::Normal;
    int status_ = 404;
    std::vector<Request> requests_;
    FakeHttpListener listener_;  // last: its thread stops before the rest goes
};

// ---- Torrent fixtures ----

std::string pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

struct PayloadFile {
    std::string relative_path;
    std::string content;
};

TorrentItem make_item(const std::string& name, const std::vector<PayloadFile>& files,
                      uint64_t piece_length, const std::filesystem::path& save_dir,
                      std::vector<std::string> web_seeds) {
    TorrentItem item;
    item.name = name;
    item.piece_length = piece_length;
    item.save_dir = save_dir.string();
    item.web_seeds = std::move(web_seeds);
    std::string payload;
    for (const PayloadFile& f : files) {
        TorrentFileEntry entry;
        entry.relative_path = f.relative_path;
        entry.size_bytes = f.content.size();
        item.files.push_back(entry);
        payload += f.content;
    }
    item.total_bytes = payload.size();
    item.piece_count = (payload.size() + piece_length - 1) / piece_length;
    for (uint64_t i = 0; i < item.piece_count; ++i) {
        item.piece_hashes.push_back(
            sha1(std::string_view(payload).substr(i * piece_length, piece_length)));
    }
    item.piece_states.assign(item.piece_count, PieceState::Pending);
    return item;
}

std::vector<PieceState> states_of(TorrentRuntime& runtime) {
    RuntimeLock lock(runtime);
    return runtime.pieces.states();
}

std::string read_all(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "<missing>";
    return velmora::testing::read_file(path);
}

// The fetches with a writer of their own that is drained before they
// return, so the published states can be checked at once.
WebSeedOutcome fetch_one(HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime,
                         MirrorRotation& rotation, uint64_t index, PartialPiece kept = {}) {
    PieceWriter writer(item, runtime, 0, writer_buffer_count(item.piece_length));
    return single_piece_fetch(agent, item, runtime, 0, rotation, writer, index, std::move(kept));
}
size_t fetch_batch(HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime,
                   MirrorRotation& rotation, const std::vector<uint64_t>& claimed) {
    PieceWriter writer(item, runtime, 0, writer_buffer_count(item.piece_length));
    return batch_fetch(agent, item, runtime, 0, rotation, writer, claimed);
}

class WebSeedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        timings_.connect_timeout = std::chrono::milliseconds(2000);
        timings_.read_timeout = std::chrono::milliseconds(400);
        timings_.idle_sleep = std::chrono::milliseconds(10);
        timings_.single_release_sleep = std::chrono::milliseconds(10);
        timings_.batch_release_sleep = std::chrono::milliseconds(10);
    }
    // The fake mirrors listen on loopback: the fixture's runtimes and agents
    // connect without the connect-time guard (the guard test keeps it), and
    // wait timings_, which a test may change before making its runtime.
    std::shared_ptr<TorrentRuntime> make_runtime(const TorrentItem& item) const {
        auto runtime = velmora::make_runtime(item);
        TaskSettings settings;
        settings.guards = testing::loopback_guards();
        settings.webseed = timings_;
        runtime->settings = std::make_shared<const TaskSettings>(settings);
        return runtime;
    }
    // Pauses the task as the engine does: it must end within 5 s with every
    // piece back to Pending and nothing written.
    void pause_and_expect_unwritten(TorrentRuntime& runtime, std::thread& task,
                                    const std::atomic<bool>& ended, size_t files) {
        {
            RuntimeLock lock(runtime);
            runtime.status = TorrentStatus::Paused;
            revoke_claims(runtime);
        }
        bool quick = false;
        for (int i = 0; i < 250 && !(quick = ended.load()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(quick) << files;
        task.join();
        const auto states = states_of(runtime);
        EXPECT_EQ(std::count(states.begin(), states.end(), PieceState::Pending),
                  static_cast<ptrdiff_t>(states.size()))
            << files;
        EXPECT_FALSE(std::filesystem::exists(scratch_ / "a.bin")) << files;
    }

    WebSeedTimings timings_;
    ScratchDir scratch_;
};

// ---- Pure helpers ----

TEST(WebSeedTextTest, MirrorRank) {
    const std::vector<std::string> hosts = builtin_mirror_hosts();
    ASSERT_EQ(hosts.size(), 2u);
    struct Case {
        std::string url;
        int rank;
    } cases[] = {
        {"http://" + hosts[0] + "/pub/", 0},
        {"https://" + hosts[1] + ":8443/x.iso", 0},
        {"http://cdn.example/?via=" + hosts[1], 0},  // a plain substring test
        {"https://198.51.100.7/x.iso", 1},
        {"HTTPS://198.51.100.7/x.iso", 2},  // exact bytes
        {"http://198.51.100.7/x.iso", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(mirror_rank(c.url), c.rank) << c.url;
}

TEST(WebSeedTextTest, RankingIsStableAndStartMirrorRotates) {
    const std::string builtin = "http://" + builtin_mirror_hosts()[0] + "/f";
    const std::vector<std::string> seeds = {"http://a.example/f", "https://b.example/f",
                                            "http://c.example/f", builtin, "https://d.example/f"};
    const std::vector<std::string> expected = {builtin, "https://b.example/f",
                                               "https://d.example/f", "http://a.example/f",
                                               "http://c.example/f"};
    EXPECT_EQ(rank_mirrors(seeds), expected);
    EXPECT_EQ(start_mirror_index(0, 2), 0u);
    EXPECT_EQ(start_mirror_index(1, 2), 1u);
    EXPECT_EQ(start_mirror_index(5, 2), 1u);
    EXPECT_EQ(start_mirror_index(3, 1), 0u);
}

TEST(WebSeedTextTest, MirrorFileUrl) {
    struct Case {
        std::string mirror, path, expected;
    } cases[] = {
        // A directory URL gets the path with each segment percent-encoded.
        {"http://198.51.100.7/pub/", "Pack/a b.bin", "http://198.51.100.7/pub/Pack/a%20b.bin"},
        {"http://198.51.100.7/", "Ω dir/sub/x+y.txt",
         "http://198.51.100.7/%CE%A9%20dir/sub/x%2By.txt"},
        {"http://198.51.100.7/", "single.iso", "http://198.51.100.7/single.iso"},
        // A file URL is used as it stands for every file.
        {"http://198.51.100.7/pub/file.iso", "Pack/a b.bin", "http://198.51.100.7/pub/file.iso"},
        // Blanks around the mirror URL are dropped first.
        {"  http://198.51.100.7/pub/ \t", "a.bin", "http://198.51.100.7/pub/a.bin"},
        {"\u3000http://198.51.100.7/f.iso\n", "a.bin", "http://198.51.100.7/f.iso"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirror_file_url(c.mirror, c.path), c.expected) << c.mirror;
}

TEST(WebSeedTextTest, MirrorEndpointAndRange) {
    EXPECT_EQ(mirror_endpoint("http://198.51.100.7:8080/files/"), "198.51.100.7:8080");
    EXPECT_EQ(mirror_endpoint("https://mirror.example/a/b.iso"), "mirror.example");
    EXPECT_EQ(mirror_endpoint("https://mirror.example"), "mirror.example");
    EXPECT_EQ(mirror_endpoint("mirror.example/a"), "mirror.example");
    EXPECT_EQ(range_header_value(0, 99), "bytes=0-99");
    EXPECT_EQ(range_header_value(1048576, 1048576), "bytes=1048576-1048576");
}

// ---- Fetching ----

TEST_F(WebSeedTest, BatchFetchesEightPiecesWithOneRequest) {
    const std::string data = pattern(10 * 1024 + 300, 1);
    FakeMirror mirror({{"/seed/one.bin", data}});
    TorrentItem item =
        make_item("one.bin", {{"one.bin", data}}, 1024, scratch_.path(), {mirror.url("/seed/")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());

    const auto claimed = claim_pieces(*runtime, kWebSeedBatchPieces, 0);
    ASSERT_EQ(claimed.size(), 8u);
    EXPECT_EQ(fetch_batch(agent, item, *runtime, rotation, claimed), 8u);
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/seed/one.bin");
    EXPECT_EQ(requests[0].range, "bytes=0-8191");
    EXPECT_EQ(requests[0].user_agent, "VelmoraBitTorrent/1.1.0");

    // The rest: two full pieces and the short tail, again one request.
    const auto rest = claim_pieces(*runtime, kWebSeedBatchPieces, 0);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(fetch_batch(agent, item, *runtime, rotation, rest), 3u);
    requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=8192-10539");

    EXPECT_EQ(states_of(*runtime), std::vector<PieceState>(11, PieceState::Verified));
    EXPECT_EQ(read_all(scratch_ / "one.bin"), data);
    RuntimeLock lock(*runtime);
    EXPECT_EQ(runtime->downloaded_bytes, data.size());
    ASSERT_EQ(runtime->peers.size(), 1u);
    EXPECT_EQ(runtime->peers[0].endpoint, mirror.endpoint());
    EXPECT_EQ(runtime->peers[0].client_name, "BEP-0019 WebSeed Mirror");
    EXPECT_EQ(runtime->peers[0].encryption_label, "HTTPS TLS + SHA-1 Verified");
    EXPECT_EQ(runtime->peers[0].hash_fail_strikes, 0);
}

TEST_F(WebSeedTest, PieceAcrossFilesUsesOneRequestPerFile) {
    // Piece 1 (bytes 1024..2047) spans the end of "a b.bin", skips the empty
    // file and starts "Ω.txt".
    const std::string a = pattern(1500, 2);
    const std::string b = pattern(1000, 3);
    FakeMirror mirror({{"/d/Pack/a%20b.bin", a}, {"/d/Pack/sub/%CE%A9.txt", b}});
    TorrentItem item =
        make_item("Pack", {{"Pack/a b.bin", a}, {"Pack/empty", ""}, {"Pack/sub/Ω.txt", b}}, 1024,
                  scratch_.path(), {mirror.url("/d/")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());

    ASSERT_EQ(fetch_one(agent, item, *runtime, rotation, 1), WebSeedOutcome::Verified);
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/d/Pack/a%20b.bin");
    EXPECT_EQ(requests[0].range, "bytes=1024-1499");
    EXPECT_EQ(requests[1].target, "/d/Pack/sub/%CE%A9.txt");
    EXPECT_EQ(requests[1].range, "bytes=0-547");
    EXPECT_EQ(states_of(*runtime)[1], PieceState::Verified);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "Pack/empty"));
}

// Mirrors hold no pad files: the piece gets zeros there without a request.
TEST_F(WebSeedTest, PadFileBytesAreZerosWithoutARequest) {
    const std::string a = pattern(700, 6);
    const std::string b = pattern(900, 7);
    FakeMirror mirror({{"/d/Pack/a.bin", a}, {"/d/Pack/b.bin", b}});
    TorrentItem item = make_item(
        "Pack", {{"Pack/a.bin", a}, {"Pack/.pad/324", std::string(324, '\0')}, {"Pack/b.bin", b}},
        1024, scratch_.path(), {mirror.url("/d/")});
    item.files[1].kind = FileKind::Pad;
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());

    ASSERT_EQ(fetch_one(agent, item, *runtime, rotation, 0), WebSeedOutcome::Verified);
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/d/Pack/a.bin");
    EXPECT_EQ(read_all(scratch_ / "Pack/a.bin"), a);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "Pack/.pad"));
}

TEST_F(WebSeedTest, TasksDownloadAMultiFileTorrentFromOneMirror) {
    const std::string a = pattern(3000, 4);
    const std::string b = pattern(2100, 5);
    FakeMirror mirror({{"/m/Set/first.bin", a}, {"/m/Set/second%20file.bin", b}});
    TorrentItem item = make_item("Set", {{"Set/first.bin", a}, {"Set/second file.bin", b}}, 512,
                                 scratch_.path(), {mirror.url("/m/")});
    auto runtime = make_runtime(item);
    // One web seed still runs two tasks; both use the same mirror.
    std::thread t0([&] { webseed_task(item, runtime, 0, 0); });
    std::thread t1([&] { webseed_task(item, runtime, 1, 0); });
    for (int i = 0; i < 500; ++i) {
        const auto states = states_of(*runtime);
        if (std::all_of(states.begin(), states.end(),
                        [](PieceState s) { return s == PieceState::Verified; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        RuntimeLock lock(*runtime);
        runtime->status = TorrentStatus::Seeding;
    }
    t0.join();
    t1.join();
    EXPECT_EQ(read_all(scratch_ / "Set/first.bin"), a);
    EXPECT_EQ(read_all(scratch_ / "Set/second file.bin"), b);
    RuntimeLock lock(*runtime);
    EXPECT_EQ(runtime->downloaded_bytes, a.size() + b.size());
    EXPECT_EQ(runtime->peers.size(), 1u);
}

// A pause must reach a task that waits on a silent mirror long before the
// mirror's read time-out; the piece it held goes back and nothing is written.
TEST_F(WebSeedTest, PauseEndsATaskWaitingOnASilentMirror) {
    timings_.read_timeout = std::chrono::milliseconds(12000);
    for (size_t files : {1u, 2u}) {  // batch and single-piece fetches
        const std::string a = pattern(4096, 21);
        FakeMirror mirror({{"/s/a.bin", a}, {"/s/b.bin", a}});
        std::vector<PayloadFile> payload = {{"a.bin", a}};
        if (files == 2) payload.push_back({"b.bin", a});
        TorrentItem item = make_item("s", payload, 1024, scratch_.path(), {mirror.url("/s/")});
        mirror.set_mode(FakeMirror::Mode::LongStall);
        auto runtime = make_runtime(item);
        std::atomic<bool> ended{false};
        std::thread task([&] {
            webseed_task(item, runtime, 0, 0);
            ended = true;
        });
        for (int i = 0; i < 500 && mirror.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pause_and_expect_unwritten(*runtime, task, ended, files);
    }
}

// Body bytes wait for download tokens inside the sink, where no read
// time-out runs; a pause still ends the wait (and the task) at once, and the
// piece goes back unwritten.
TEST_F(WebSeedTest, PauseEndsATaskWaitingForDownloadTokens) {
    for (size_t files : {1u, 2u}) {  // batch and single-piece fetches
        const std::string a = pattern(4096, 22);
        FakeMirror mirror({{"/s/a.bin", a}, {"/s/b.bin", a}});
        std::vector<PayloadFile> payload = {{"a.bin", a}};
        if (files == 2) payload.push_back({"b.bin", a});
        TorrentItem item = make_item("s", payload, 1024, scratch_.path(), {mirror.url("/s/")});
        auto runtime = make_runtime(item);
        // A clock that never moves and a bucket in debt: no token is ever due.
        runtime->rate_limits =
            std::make_shared<RateLimits>([] { return SteadyClock::time_point{}; });
        runtime->rate_limits->download.set_rate(64 * 1024);
        ASSERT_TRUE(runtime->rate_limits->download.try_take(1024 * 1024));
        std::atomic<bool> ended{false};
        std::thread task([&] {
            webseed_task(item, runtime, 0, 0);
            ended = true;
        });
        for (int i = 0; i < 500 && mirror.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Longer than the read time-out of this fixture: waiting for tokens
        // is not the mirror's silence.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(ended.load()) << files;
        EXPECT_EQ(mirror.requests().size(), 1u) << files;
        pause_and_expect_unwritten(*runtime, task, ended, files);
    }
}

TEST_F(WebSeedTest, FailingMirrorsBackOffForAllTasksOfTheTorrent) {
    // Single-file (batch) and multi-file (single piece) torrents, each with two
    // mirrors that always refuse, and a back-off far longer than the test.
    timings_.mirror_backoff_base = std::chrono::seconds(30);
    const std::string a = pattern(3000, 13);
    const std::vector<std::vector<PayloadFile>> layouts = {
        {{"one.bin", a}},
        {{"Set/a.bin", a}, {"Set/b.bin", a}},
    };
    for (const auto& files : layouts) {
        SCOPED_TRACE(files.size());
        ScratchDir dir;
        FakeMirror first({});
        FakeMirror second({});
        first.set_mode(FakeMirror::Mode::Status, 404);
        second.set_mode(FakeMirror::Mode::Status, 503);
        TorrentItem item = make_item(files.front().relative_path, files, 1024, dir.path(),
                                     {first.url("/m/"), second.url("/m/")});
        auto runtime = make_runtime(item);
        std::thread t0([&] { webseed_task(item, runtime, 0, 0); });
        std::thread t1([&] { webseed_task(item, runtime, 1, 0); });
        for (int i = 0; i < 250 && (first.requests().empty() || second.requests().empty()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Without the back-off both tasks would retry every 10 ms meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        {
            RuntimeLock lock(*runtime);
            runtime->status = TorrentStatus::Paused;
        }
        t0.join();
        t1.join();
        // Each mirror is tried once, or twice when both tasks reached it
        // before its first failure was known.
        EXPECT_GE(first.requests().size(), 1u);
        EXPECT_LE(first.requests().size(), 2u);
        EXPECT_GE(second.requests().size(), 1u);
        EXPECT_LE(second.requests().size(), 2u);
        // Nothing stays claimed while every mirror waits.
        for (PieceState state : states_of(*runtime)) EXPECT_EQ(state, PieceState::Pending);
    }
}

TEST_F(WebSeedTest, LinkInTheSaveFolderStopsTheTorrentWithoutWritingThroughIt) {
    // A single file goes through the batch fetch, a multi-file torrent
    // through the single-piece fetch.
    struct Case {
        const char* label;
        std::vector<PayloadFile> files;
        std::string link;
    };
    const std::string a = pattern(3000, 11);
    const std::string b = pattern(1000, 12);
    const Case cases[] = {
        {"batch", {{"victim.bin", a}}, "victim.bin"},
        {"single piece", {{"Set/a.bin", a}, {"Set/b.bin", b}}, "Set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        std::map<std::string, std::string> served;
        for (const auto& f : c.files) served["/m/" + f.relative_path] = f.content;
        FakeMirror mirror(served);
        std::filesystem::create_directories(dir / "outside");
        velmora::testing::write_file(dir / "outside/victim.bin", "precious");
        std::filesystem::create_directories(dir / "save");
        std::filesystem::create_symlink(
            c.link == "Set" ? dir / "outside" : dir / "outside/victim.bin", dir / "save" / c.link);
        TorrentItem item = make_item(c.files.front().relative_path, c.files, 512, dir / "save",
                                     {mirror.url("/m/")});
        auto runtime = make_runtime(item);
        std::thread t0([&] { webseed_task(item, runtime, 0, 0); });
        std::thread t1([&] { webseed_task(item, runtime, 1, 0); });
        t0.join();  // the tasks end by themselves once the torrent stops
        t1.join();
        EXPECT_EQ(read_all(dir / "outside/victim.bin"), "precious");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"),
                                std::filesystem::directory_iterator()),
                  1);
        RuntimeLock lock(*runtime);
        EXPECT_EQ(runtime->status, TorrentStatus::Error);
        EXPECT_EQ(runtime->last_error, (StoreFailure{StoreError::LinkRefused, c.link, {}}));
        for (PieceState state : runtime->pieces.states()) EXPECT_EQ(state, PieceState::Pending);
        EXPECT_TRUE(runtime->peers.empty());
        EXPECT_EQ(runtime->downloaded_bytes, 0u);
    }
}

// Single-piece fetch of piece 1 (a range that does not start at 0) or piece 0
// from one misbehaving mirror.
TEST_F(WebSeedTest, MirrorFaultsReleaseThePiece) {
    struct Case {
        const char* what;
        FakeMirror::Mode mode;
        int status;
        uint64_t piece;
        WebSeedOutcome outcome;
    } cases[] = {
        {"404", FakeMirror::Mode::Status, 404, 1, WebSeedOutcome::Released},
        {"500", FakeMirror::Mode::Status, 500, 1, WebSeedOutcome::Released},
        {"203 is neither 200 nor 206", FakeMirror::Mode::Status, 203, 1, WebSeedOutcome::Released},
        {"short body", FakeMirror::Mode::ShortBody, 0, 1, WebSeedOutcome::Released},
        {"truncated body", FakeMirror::Mode::Truncated, 0, 1, WebSeedOutcome::Released},
        {"connection reset", FakeMirror::Mode::Reset, 0, 1, WebSeedOutcome::Released},
        {"corrupted byte", FakeMirror::Mode::CorruptByte, 0, 1, WebSeedOutcome::Released},
        {"slow past the read time-out", FakeMirror::Mode::Stall, 0, 1, WebSeedOutcome::Released},
        {"range ignored, later range", FakeMirror::Mode::IgnoreRange, 0, 1,
         WebSeedOutcome::Released},
        {"range ignored, range from 0", FakeMirror::Mode::IgnoreRange, 0, 0,
         WebSeedOutcome::Verified},
    };
    const std::string data = pattern(4096, 6);
    FakeMirror mirror({{"/f.bin", data}});
    for (const Case& c : cases) {
        ScratchDir dir;
        mirror.set_mode(c.mode, c.status);
        TorrentItem item =
            make_item("f.bin", {{"f.bin", data}}, 1024, dir.path(), {mirror.url("/f.bin")});
        auto runtime = make_runtime(item);
        MirrorRotation rotation{item.web_seeds, 0};
        HttpAgent agent(testing::loopback_guards());
        ASSERT_EQ(claim_pieces(*runtime, 2, 0).size(), 2u);
        EXPECT_EQ(fetch_one(agent, item, *runtime, rotation, c.piece), c.outcome) << c.what;
        const PieceState want =
            c.outcome == WebSeedOutcome::Verified ? PieceState::Verified : PieceState::Pending;
        EXPECT_EQ(states_of(*runtime)[c.piece], want) << c.what;
        if (c.outcome == WebSeedOutcome::Released) {
            // Bad bytes are never written, and a mirror earns no row or strike.
            EXPECT_FALSE(std::filesystem::exists(dir / "f.bin")) << c.what;
            RuntimeLock lock(*runtime);
            EXPECT_TRUE(runtime->peers.empty()) << c.what;
            EXPECT_EQ(runtime->downloaded_bytes, 0u) << c.what;
        }
    }
}

TEST_F(WebSeedTest, CorruptMirrorFallsBackToTheGoodOne) {
    const std::string data = pattern(3000, 7);
    FakeMirror bad({{"/x.bin", data}});
    FakeMirror good({{"/x.bin", data}});
    bad.set_mode(FakeMirror::Mode::CorruptByte);
    TorrentItem item = make_item("x.bin", {{"x.bin", data}}, 1024, scratch_.path(),
                                 {bad.url("/x.bin"), good.url("/x.bin")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    ASSERT_EQ(claim_pieces(*runtime, 1, 0).size(), 1u);
    ASSERT_EQ(fetch_one(agent, item, *runtime, rotation, 0), WebSeedOutcome::Verified);
    EXPECT_EQ(rotation.start, 1u);  // the mirror that worked is tried first next time
    EXPECT_EQ(bad.requests().size(), 1u);
    EXPECT_EQ(read_all(scratch_ / "x.bin").substr(0, 1024), data.substr(0, 1024));
    RuntimeLock lock(*runtime);
    ASSERT_EQ(runtime->peers.size(), 1u);
    EXPECT_EQ(runtime->peers[0].endpoint, good.endpoint());
}

TEST_F(WebSeedTest, BatchResumesOnTheNextMirrorWhereTheFirstFailed) {
    // The first mirror serves the whole file with a 200 and a bad byte at
    // 2500: pieces 0 and 1 verify, piece 2 fails; the second mirror is asked
    // for the rest only.
    std::string data = pattern(6000, 8);
    std::string broken = data;
    broken[2500] = static_cast<char>(broken[2500] ^ 1);
    FakeMirror first({{"/b.bin", broken}});
    first.set_mode(FakeMirror::Mode::IgnoreRange);
    FakeMirror second({{"/b.bin", data}});
    TorrentItem item = make_item("b.bin", {{"b.bin", data}}, 1024, scratch_.path(),
                                 {first.url("/b.bin"), second.url("/b.bin")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    const auto claimed = claim_pieces(*runtime, kWebSeedBatchPieces, 0);
    ASSERT_EQ(claimed.size(), 6u);
    EXPECT_EQ(fetch_batch(agent, item, *runtime, rotation, claimed), 6u);
    const auto asked = second.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].range, "bytes=2048-5999");
    EXPECT_EQ(rotation.start, 1u);
    EXPECT_EQ(read_all(scratch_ / "b.bin"), data);
}

TEST_F(WebSeedTest, BatchReleasesWhatNoMirrorDelivered) {
    const std::string data = pattern(5000, 9);
    FakeMirror mirror({{"/c.bin", data}});
    mirror.set_mode(FakeMirror::Mode::Truncated);
    TorrentItem item =
        make_item("c.bin", {{"c.bin", data}}, 1024, scratch_.path(), {mirror.url("/c.bin")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    const auto claimed = claim_pieces(*runtime, kWebSeedBatchPieces, 0);
    ASSERT_EQ(claimed.size(), 5u);
    // Half of the 5000 bytes arrive: pieces 0 and 1 verify, the rest go back.
    EXPECT_EQ(fetch_batch(agent, item, *runtime, rotation, claimed), 2u);
    EXPECT_EQ(
        states_of(*runtime),
        (std::vector<PieceState>{PieceState::Verified, PieceState::Verified, PieceState::Pending,
                                 PieceState::Pending, PieceState::Pending}));
}

TEST_F(WebSeedTest, AtMostFiveMirrorsPerPiece) {
    const std::string data = pattern(1000, 10);
    std::vector<std::unique_ptr<FakeMirror>> mirrors;
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i) {
        mirrors.push_back(std::make_unique<FakeMirror>(std::map<std::string, std::string>{}));
        urls.push_back(mirrors.back()->url("/z.bin"));  // every mirror answers 404
    }
    TorrentItem item = make_item("z.bin", {{"z.bin", data}}, 1024, scratch_.path(), urls);
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 3};
    HttpAgent agent(testing::loopback_guards());
    ASSERT_EQ(claim_pieces(*runtime, 1, 0).size(), 1u);
    EXPECT_EQ(fetch_one(agent, item, *runtime, rotation, 0), WebSeedOutcome::Released);
    // Tried from the start mirror on: 3, 4, 5, 0, 1; never 2.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(mirrors[i]->requests().size(), i == 2 ? 0u : 1u) << i;
    EXPECT_EQ(rotation.start, 3u);
    EXPECT_EQ(states_of(*runtime)[0], PieceState::Pending);
}

TEST_F(WebSeedTest, PiecesThatCannotBeVerifiedOrHeldAreReleasedUnfetched) {
    const std::string data = pattern(2048, 11);
    FakeMirror mirror({{"/n.bin", data}});
    TorrentItem item =
        make_item("n.bin", {{"n.bin", data}}, 1024, scratch_.path(), {mirror.url("/n.bin")});
    item.piece_hashes.pop_back();  // piece 1 has no digest
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    ASSERT_EQ(claim_pieces(*runtime, 2, 0).size(), 2u);
    EXPECT_EQ(fetch_one(agent, item, *runtime, rotation, 1), WebSeedOutcome::Released);
    EXPECT_TRUE(mirror.requests().empty());

    // A piece longer than the engine's piece buffer bound is never fetched.
    TorrentItem huge = item;
    huge.piece_length = 2 * kMaxPieceBuffer;
    huge.total_bytes = kMaxPieceBuffer + 1;
    huge.piece_count = 1;
    auto huge_runtime = make_runtime(huge);
    testing::set_piece_states(*huge_runtime, std::vector<PieceState>(1, PieceState::Pending));
    ASSERT_EQ(claim_pieces(*huge_runtime, 1, 0).size(), 1u);
    EXPECT_EQ(fetch_one(agent, huge, *huge_runtime, rotation, 0), WebSeedOutcome::Released);
    EXPECT_EQ(states_of(*huge_runtime)[0], PieceState::Pending);
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(WebSeedTest, PiecePastTheEndIsVerifiedWithoutARequest) {
    const std::string data = pattern(1024, 12);
    FakeMirror mirror({{"/e.bin", data}});
    TorrentItem item =
        make_item("e.bin", {{"e.bin", data}}, 1024, scratch_.path(), {mirror.url("/e.bin")});
    item.piece_count = 2;  // one piece more than the bytes need
    item.piece_states.assign(2, PieceState::Pending);
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    const auto claimed = claim_pieces(*runtime, kWebSeedBatchPieces, 0);
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(fetch_batch(agent, item, *runtime, rotation, claimed), 2u);
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(mirror.requests()[0].range, "bytes=0-1023");
    EXPECT_EQ(states_of(*runtime), std::vector<PieceState>(2, PieceState::Verified));
}

// The blocks a peer session kept of a piece are used and only the missing
// ones are asked for; kept blocks that spoil the piece are dropped and the
// same mirror, not blamed, gives the whole piece.
TEST_F(WebSeedTest, APieceReceivedInPartIsFinishedNotRestarted) {
    constexpr uint64_t kLength = 4 * kBlockSize;
    const std::string data = pattern(2 * kLength, 31);
    for (bool spoiled : {false, true}) {
        const std::filesystem::path dir = scratch_ / (spoiled ? "spoiled" : "kept");
        std::filesystem::create_directories(dir);
        FakeMirror mirror({{"/w/one.bin", data}});
        TorrentItem item =
            make_item("one.bin", {{"one.bin", data}}, kLength, dir, {mirror.url("/w/")});
        auto runtime = make_runtime(item);
        PartialPiece partial;  // blocks 0 and 2 of piece 1
        partial.data.assign(data.begin() + kLength, data.end());
        if (spoiled) partial.data[0] ^= 0x5a;
        partial.received = {true, false, true, false};
        partial.received_bytes = 2 * kBlockSize;
        {
            RuntimeLock lock(*runtime);
            ASSERT_TRUE(runtime->pieces.claim(1));
            ASSERT_TRUE(runtime->pieces.release(1, std::move(partial)));
        }
        PartialPiece kept;
        ASSERT_EQ(claim_pieces(*runtime, kWebSeedBatchPieces, 0, &kept), std::vector<uint64_t>{1});
        EXPECT_EQ(kept.received_bytes, 2 * kBlockSize);
        MirrorRotation rotation{item.web_seeds, 0};
        HttpAgent agent(testing::loopback_guards());
        ASSERT_EQ(fetch_one(agent, item, *runtime, rotation, 1, std::move(kept)),
                  WebSeedOutcome::Verified);
        std::vector<std::string> ranges;
        for (const auto& request : mirror.requests()) ranges.push_back(request.range);
        std::vector<std::string> expected = {"bytes=81920-98303", "bytes=114688-131071"};
        if (spoiled) expected.push_back("bytes=65536-131071");
        EXPECT_EQ(ranges, expected) << spoiled;
        EXPECT_EQ(states_of(*runtime)[1], PieceState::Verified);
        EXPECT_EQ(read_all(dir / "one.bin").substr(kLength), data.substr(kLength));
        RuntimeLock lock(*runtime);
        EXPECT_TRUE(runtime->mirror_backoff.available(item.web_seeds[0], SteadyClock::now()));
    }
}

// A claim the mirrors cannot serve goes back with the blocks it was given.
TEST_F(WebSeedTest, AReleasedPieceKeepsItsBlocks) {
    constexpr uint64_t kLength = 2 * kBlockSize;
    const std::string data = pattern(kLength, 32);
    FakeMirror mirror({{"/w/one.bin", data}});
    mirror.set_mode(FakeMirror::Mode::Status, 503);
    TorrentItem item =
        make_item("one.bin", {{"one.bin", data}}, kLength, scratch_.path(), {mirror.url("/w/")});
    auto runtime = make_runtime(item);
    PartialPiece partial;
    partial.data.assign(data.begin(), data.end());
    partial.received = {true, false};
    partial.received_bytes = kBlockSize;
    {
        RuntimeLock lock(*runtime);
        ASSERT_TRUE(runtime->pieces.claim(0));
        ASSERT_TRUE(runtime->pieces.release(0, std::move(partial)));
    }
    PartialPiece kept;
    ASSERT_EQ(claim_pieces(*runtime, 1, 0, &kept), std::vector<uint64_t>{0});
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    EXPECT_EQ(fetch_one(agent, item, *runtime, rotation, 0, std::move(kept)),
              WebSeedOutcome::Released);
    RuntimeLock lock(*runtime);
    EXPECT_EQ(runtime->pieces[0], PieceState::Pending);
    EXPECT_TRUE(runtime->pieces.has_partial(0));
}

TEST_F(WebSeedTest, ConnectGuardBlocksALoopbackMirror) {
    const std::string data = pattern(1024, 13);
    FakeMirror mirror({{"/g.bin", data}});
    TorrentItem item =
        make_item("g.bin", {{"g.bin", data}}, 1024, scratch_.path(), {mirror.url("/g.bin")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent;  // the default policy: every guard on
    ASSERT_EQ(claim_pieces(*runtime, 1, 0).size(), 1u);
    EXPECT_EQ(fetch_one(agent, item, *runtime, rotation, 0), WebSeedOutcome::Released);
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_EQ(states_of(*runtime)[0], PieceState::Pending);
    auto bytes = fetch_piece_bytes(agent, item, *runtime, 0, item.web_seeds[0], 0, 1024);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind, WebSeedError::RequestFailed) << bytes.error().detail;
}

TEST_F(WebSeedTest, AttemptErrorKinds) {
    const std::string data = pattern(2048, 14);
    FakeMirror mirror({{"/t.bin", data}});
    TorrentItem item =
        make_item("t.bin", {{"t.bin", data}}, 1024, scratch_.path(), {mirror.url("/t.bin")});
    HttpAgent agent(testing::loopback_guards());
    struct Case {
        FakeMirror::Mode mode;
        int answer;
        WebSeedError kind;
        long status;  // as the failure names it
    } cases[] = {
        {FakeMirror::Mode::Status, 404, WebSeedError::RequestFailed, 0},
        {FakeMirror::Mode::Status, 203, WebSeedError::StatusRefused, 203},
        {FakeMirror::Mode::ShortBody, 0, WebSeedError::ShortBody, 0},
        {FakeMirror::Mode::Truncated, 0, WebSeedError::ReadFailed, 0},
    };
    auto runtime = make_runtime(item);
    for (const Case& c : cases) {
        mirror.set_mode(c.mode, c.answer);
        auto bytes = fetch_piece_bytes(agent, item, *runtime, 0, item.web_seeds[0], 1, 1024);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind, c.kind) << c.answer;
        EXPECT_EQ(bytes.error().status, c.status) << c.answer;
    }
    // A file list shorter than the piece.
    mirror.set_mode(FakeMirror::Mode::Normal);
    item.files[0].size_bytes = 1500;
    auto bytes = fetch_piece_bytes(agent, item, *runtime, 0, item.web_seeds[0], 1, 1024);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind, WebSeedError::PieceLength);
}

// The writer publishes a piece only once it is on disk; a failed write
// sends the piece back and stops the task in Error, never as a strike.
TEST_F(WebSeedTest, WriterPublishesAfterTheWriteAndReleasesOnFailure) {
    const std::string data = pattern(2048, 15);
    for (const bool disk_ok : {true, false}) {
        ScratchDir dir;
        std::filesystem::path save = dir / "save";
        if (!disk_ok) velmora::testing::write_file(save, "a file where the folder should be");
        TorrentItem item = make_item("w.bin", {{"w.bin", data}}, 1024, save, {"http://m/w.bin"});
        auto runtime = make_runtime(item);
        ASSERT_EQ(claim_pieces(*runtime, 2, 0).size(), 2u);
        PieceWriter writer(item, *runtime, 0, 2);
        for (uint64_t index : {0u, 1u}) {
            auto buffer = writer.acquire(1024);
            ASSERT_TRUE(buffer.has_value());
            buffer->assign(data.begin() + index * 1024, data.begin() + (index + 1) * 1024);
            writer.submit(index, std::move(*buffer), PeerReport{"m", "c", "l", 5});
        }
        writer.drain();
        const PieceState want = disk_ok ? PieceState::Verified : PieceState::Pending;
        EXPECT_EQ(states_of(*runtime), std::vector<PieceState>(2, want)) << disk_ok;
        EXPECT_FALSE(writer.take_write_failure());
        if (disk_ok) {
            EXPECT_EQ(read_all(save / "w.bin"), data);
        }
        RuntimeLock lock(*runtime);
        EXPECT_EQ(runtime->status, disk_ok ? TorrentStatus::Downloading : TorrentStatus::Error);
        if (!disk_ok) {
            ASSERT_TRUE(runtime->last_error.has_value());
            EXPECT_EQ(runtime->last_error->kind, StoreError::FolderNotCreated);
        }
        EXPECT_EQ(runtime->downloaded_bytes, disk_ok ? data.size() : 0u);
        EXPECT_EQ(runtime->peers.size(), disk_ok ? 1u : 0u);
    }
}

// Pieces still queued when the task is paused are never written, and a task
// waiting for a buffer gives up with the run.
TEST_F(WebSeedTest, WriterRefusesAfterAPauseAndStopsWaitingForBuffers) {
    const std::string data = pattern(1024, 16);
    TorrentItem item = make_item("p.bin", {{"p.bin", data}}, 1024, scratch_.path(), {"http://m/"});
    auto runtime = make_runtime(item);
    ASSERT_EQ(claim_pieces(*runtime, 1, 0).size(), 1u);
    PieceWriter writer(item, *runtime, 0, 2);
    auto first = writer.acquire(1024);
    auto second = writer.acquire(1024);
    ASSERT_TRUE(first && second);
    {
        RuntimeLock lock(*runtime);
        runtime->status = TorrentStatus::Paused;
        revoke_claims(*runtime);
    }
    EXPECT_FALSE(writer.acquire(1024).has_value());  // both buffers out, run over
    first->assign(data.begin(), data.end());
    writer.submit(0, std::move(*first), PeerReport{"m", "c", "l", 5});
    writer.give_back(std::move(*second));
    writer.drain();
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "p.bin"));
    EXPECT_EQ(states_of(*runtime)[0], PieceState::Pending);
    EXPECT_FALSE(writer.take_write_failure());  // a refusal is no disk fault
}

// The task's connection is not held up by the disk: while the write of the
// first piece is stuck, the request for the next one still goes out.
TEST_F(WebSeedTest, NextRequestGoesOutWhileTheWriterIsBusy) {
    const std::string a = pattern(1024, 17);
    const std::string b = pattern(1024, 18);
    FakeMirror mirror({{"/q/Q/a.bin", a}, {"/q/Q/b.bin", b}});
    TorrentItem item = make_item("Q", {{"Q/a.bin", a}, {"Q/b.bin", b}}, 1024, scratch_.path(),
                                 {mirror.url("/q/")});
    auto runtime = make_runtime(item);
    MirrorRotation rotation{item.web_seeds, 0};
    HttpAgent agent(testing::loopback_guards());
    std::mutex gate_mutex;
    std::condition_variable gate_opened;
    bool gate_open = false;
    std::atomic<int> writes_started{0};
    PieceWriter writer(item, *runtime, 0, 4, [&](uint64_t index, std::span<const uint8_t> bytes) {
        ++writes_started;
        std::unique_lock lock(gate_mutex);
        gate_opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open; });
        return write_live_piece(item, *runtime, index, bytes);
    });
    ASSERT_EQ(claim_pieces(*runtime, 2, 0).size(), 2u);
    std::thread fetcher([&] {
        for (uint64_t index : {0u, 1u})
            single_piece_fetch(agent, item, *runtime, 0, rotation, writer, index);
    });
    for (int i = 0; i < 500 && mirror.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both requests went out although no write has finished: the gate is shut.
    EXPECT_EQ(mirror.requests().size(), 2u);
    EXPECT_LE(writes_started.load(), 1);
    EXPECT_EQ(states_of(*runtime), std::vector<PieceState>(2, PieceState::Downloading));
    {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
    }
    gate_opened.notify_all();
    fetcher.join();
    writer.drain();
    EXPECT_EQ(states_of(*runtime), std::vector<PieceState>(2, PieceState::Verified));
    EXPECT_EQ(read_all(scratch_ / "Q/a.bin"), a);
    EXPECT_EQ(read_all(scratch_ / "Q/b.bin"), b);
}

}  // namespace
}  // namespace velmora
