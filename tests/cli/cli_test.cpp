// velmora-cli as a user runs it: the built binary in a subprocess, with its
// config, download and home folders pointed at a scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/client_app.hpp"
#include "app/error_texts.hpp"
#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "magnet/magnet.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"
#include "platform/file_lock.hpp"
#include "testing/scratch_dir.hpp"

// Runs the built command-line client as a child process and checks its exit code, its two output
// streams and the files it leaves behind. CliWorld holds a scratch folder and the environment that
// points the client at it; run() starts the binary, waits for it to end and returns an Outcome.
// Runs made through one CliWorld share the same folders, so a state file written before or during
// one run is there for the next. Several tests work out the expected result in-process with the
// client's own import, parse and serialize functions and compare it with what the child printed or
// stored.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// exit_code stays -1 when the child could not be started or was ended by a signal. A normal exit
// gives 0 to 255, so -1 cannot be mistaken for one.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Without VELMORA_BUILD_DIR the path is relative, so the tests must then be started from the build
// folder. The result contains slashes and is used as a path, with no PATH search.
fs::path cli_binary() {
    const char* build = std::getenv("VELMORA_BUILD_DIR");
    return fs::path(build ? build : ".") / "src" / "cli" / "velmora-cli";
}

// A scratch world: the client's folders live under it.
class CliWorld {
  public:
    CliWorld() {
        env_["XDG_CONFIG_HOME"] = (dir_ / "config").string();
        env_["XDG_DOWNLOAD_DIR"] = (dir_ / "downloads").string();
        env_["HOME"] = (dir_ / "home").string();
        // Set but empty: the DHT node starts with no bootstrap nodes, so a
        // test never talks to the public DHT.
        env_["VELMORA_DHT_BOOTSTRAP"] = "";
        // Nor the router of the machine's network.
        env_["VELMORA_PORT_MAPPING"] = "off";
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path save_dir() const { return dir_ / "downloads" / "VelmoraTorrents"; }
    fs::path state_file() const {
        return dir_ / "config" / "VelmoraBitTorrentClient" / "client_state.json";
    }

    // Runs the binary; killed after `limit` (the test then fails).
    Outcome run(const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::string key = entry.substr(0, entry.find('='));
            if (!env_.contains(key)) env_text.push_back(entry);
        }
        for (const auto& [key, value] : env_)
            env_text.push_back(std::string(key).append("=").append(value));
        std::vector<char*> envp;
        envp.reserve(env_text.size() + 1);
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string binary = cli_binary().string();
        std::vector<std::string> argv_text = {binary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argv_text.size() + 1);
        for (auto& s : argv_text) argv.push_back(s.data());
        argv.push_back(nullptr);

        const fs::path out_path = dir_ / "stdout.txt";
        const fs::path err_path = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 0, stdin_path_.c_str(), O_RDONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The test runner may have signals blocked or ignored; the child must not.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int spawned =
            posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        Outcome outcome;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << binary;
            return outcome;
        }
        if (on_started_) on_started_(pid);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "velmora-cli did not end in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = read_file(out_path);
        outcome.err = read_file(err_path);
        return outcome;
    }

    // Called with the child's pid right after it started (signal tests).
    void on_started(std::function<void(pid_t)> hook) { on_started_ = std::move(hook); }
    // What the next runs read from standard input (else nothing).
    void feed_stdin(const std::string& text) {
        stdin_path_ = (dir_ / "stdin.txt").string();
        write_file(stdin_path_, text);
    }

  private:
    ScratchDir dir_;
    std::map<std::string, std::string> env_;
    std::function<void(pid_t)> on_started_;
    std::string stdin_path_ = "/dev/null";
};

// The text between `"key": "` and the next quote of a JSON dump.
std::string json_string_field(const std::string& json, const std::string& key) {
    // For key "id" the marker is the seven characters `"id": "`. In `"id": "abc"` start moves from
    // 0 to 7, the next quote is at 10, and the three characters between are returned. The single
    // space after the colon must match the dump's layout. The first match wins and escapes are not
    // decoded, so this suits values without quotes or backslashes.
    const std::string marker = "\"" + key + "\": \"";
    size_t start = json.find(marker);
    // A missing key gives an empty string, the same as an empty value.
    if (start == std::string::npos) return {};
    start += marker.size();
    return json.substr(start, json.find('"', start) - start);
}

// A small single-file torrent without tracker, made in-process.
fs::path make_torrent(const CliWorld& world, const fs::path& source, const std::string& content) {
    write_file(source, content);
    // The torrent goes into the scratch root, not beside its source: src/movie.mkv becomes
    // movie.mkv.torrent.
    fs::path output = world.root() / (source.filename().string() + ".torrent");
    // EXPECT is needed because ASSERT macros contain a plain return, which does not compile in a
    // function that returns a value.
    EXPECT_TRUE(create_torrent_file(source, "", "", output).has_value());
    return output;
}

// ---- inspect ----

TEST(CliInspect, PrintsTheRecordAsTheStateFileWritesIt) {
    CliWorld world;
    fs::path torrent =
        make_torrent(world, world.root() / "src" / "movie.mkv", std::string(70000, 'm'));
    Outcome outcome = world.run({"inspect", torrent.string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");

    auto expected = import_torrent_bytes(
        [&] {
            std::string text = read_file(torrent);
            return std::vector<uint8_t>(text.begin(), text.end());
        }(),
        world.save_dir().string());
    ASSERT_TRUE(expected.has_value());
    // The id and the time added belong to one particular import, so they are copied from the
    // output before the two records are compared.
    expected->id = json_string_field(outcome.out, "id");
    expected->added_at = json_string_field(outcome.out, "added_at");
    // Copying the id would hide a missing one, so its length is checked separately: a UUID in text
    // form has 36 characters.
    EXPECT_EQ(expected->id.size(), 36u);
    EXPECT_EQ(outcome.out, serialize_torrent_item(*expected) + "\n");
    EXPECT_EQ(expected->save_dir, (world.save_dir()).string());
    // Nothing created: no state file, no save folder.
    EXPECT_FALSE(fs::exists(world.root() / "config"));
    EXPECT_FALSE(fs::exists(world.root() / "downloads"));
}

TEST(CliInspect, SaveDirComesFromTheOptionOrTheStoredSettings) {
    CliWorld world;
    fs::path torrent = make_torrent(world, world.root() / "src" / "a.bin", "abc");

    Outcome given = world.run({"inspect", torrent.string(), "--save-dir", "/srv/custom"});
    ASSERT_EQ(given.exit_code, 0) << given.err;
    EXPECT_EQ(json_string_field(given.out, "save_dir"), "/srv/custom");

    PersistedState stored;
    stored.settings = default_settings();
    stored.settings.default_save_dir = (world.root() / "stored-dir").string();
    write_file(world.state_file(), serialize_state(stored));
    const std::string before = read_file(world.state_file());
    // The path is wrapped in quotes and blanks, as a pasted path may be; the command has to strip
    // them to find the file.
    Outcome from_state = world.run({"inspect", "  \"" + torrent.string() + "\" "});
    ASSERT_EQ(from_state.exit_code, 0) << from_state.err;
    EXPECT_EQ(json_string_field(from_state.out, "save_dir"),
              (world.root() / "stored-dir").string());
    // Equal bytes before and after show that inspect reads the stored settings without rewriting
    // them.
    EXPECT_EQ(read_file(world.state_file()), before);
    EXPECT_FALSE(fs::exists(world.root() / "stored-dir"));

    // An unreadable state file falls back to the default settings, untouched.
    write_file(world.state_file(), "{ not json");
    Outcome fallback = world.run({"inspect", torrent.string()});
    ASSERT_EQ(fallback.exit_code, 0) << fallback.err;
    EXPECT_EQ(json_string_field(fallback.out, "save_dir"), world.save_dir().string());
    EXPECT_EQ(read_file(world.state_file()), "{ not json");
}

TEST(CliInspect, MagnetLinkIsRecognisedInAnyCase) {
    CliWorld world;
    const std::string link = "MAGNET:?XT=URN:BTIH:0123456789ABCDEF0123456789ABCDEF01234567&dn=Clip";
    Outcome outcome = world.run({"inspect", link});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // The hash is normalised to lower case, while the check below expects the link itself back
    // exactly as given.
    EXPECT_EQ(json_string_field(outcome.out, "info_hash"),
              "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(json_string_field(outcome.out, "magnet_uri"), link);
    EXPECT_EQ(json_string_field(outcome.out, "name"), "Clip");
}

TEST(CliInspect, ErrorsGoToStandardErrorUnprefixed) {
    CliWorld world;
    write_file(world.root() / "empty.torrent", "");
    write_file(world.root() / "no-info.torrent", "d8:announce3:abce");
    write_file(world.root() / "v2-only.torrent",
               "d4:infod9:file treed5:a.bind0:d6:lengthi10eeee12:meta versioni2e4:name2:v2"
               "12:piece lengthi16384eee");
    struct Case {
        std::string source;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(world.root() / "missing.torrent").string(), "No such file or directory"},
        {world.root().string(), "Is a directory"},
        {(world.root() / "empty.torrent").string(), "空の .torrent ファイルです"},
        {(world.root() / "no-info.torrent").string(), "不正な .torrent: info 辞書が見つかりません"},
        {"magnet:?dn=x", "マグネットリンク内に有効な xt=urn:btih: ハッシュがありません"},
        {(world.root() / "v2-only.torrent").string(),
         "BitTorrent v2 専用の .torrent には未対応です"},
    };
    for (const Case& c : cases) {
        Outcome outcome = world.run({"inspect", c.source});
        EXPECT_EQ(outcome.exit_code, 1) << c.source;
        EXPECT_EQ(outcome.err, c.message + "\n") << c.source;
        EXPECT_EQ(outcome.out, "") << c.source;
    }
}

// ---- Usage ----

TEST(CliUsage, UnknownOptionsAndBadOperandsExitWith2) {
    CliWorld world;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--verbose"},
        {"inspect"},
        {"inspect", "a", "b"},
        {"inspect", "x.torrent", "--tracker", "u"},
        {"inspect", "x.torrent", "--save-dir"},
        {"create", "only-source"},
        {"create", "a", "b", "--bogus"},
        {"run", "--max-seconds", "soon"},
        {"run", "--max-seconds", "-1"},
        {"run", "--exit-when-done=yes"},
        {"run", "--unknown"},
    };
    for (const auto& args : cases) {
        Outcome outcome = world.run(args);
        EXPECT_EQ(outcome.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(outcome.err, "");
    }
    // Checked once after the loop, this covers all the cases: bad usage, even of `run`, must be
    // rejected before the config folder is created.
    EXPECT_FALSE(fs::exists(world.root() / "config"));
}

TEST(CliUsage, HelpForEachCommand) {
    CliWorld world;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"inspect", "--help"}, {"create", "--help"}, {"run", "--help"}}) {
        Outcome outcome = world.run(args);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_TRUE(outcome.out.starts_with("Usage: velmora-cli")) << outcome.out;
    }
    EXPECT_FALSE(fs::exists(world.root() / "config"));
}

TEST(CliUsage, VersionPrintsNameAndVersion) {
    CliWorld world;
    Outcome outcome = world.run({"--version"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "velmora-cli 1.1.0\n");
    EXPECT_EQ(world.run({"--version", "extra"}).exit_code, 2);
    EXPECT_FALSE(fs::exists(world.root() / "config"));
}

// ---- create ----

TEST(CliCreate, PrintsTheInfoHashOfTheWrittenFile) {
    CliWorld world;
    write_file(world.root() / "payload.bin", std::string(600000, 'p'));
    fs::path output = world.root() / "out" / "made.torrent";
    fs::create_directories(output.parent_path());
    Outcome outcome = world.run({"create", (world.root() / "payload.bin").string(), output.string(),
                                 "--tracker", "", "--comment", "hello"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    std::string bytes = read_file(output);
    auto imported = import_torrent_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), "/x");
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(outcome.out, imported->info_hash + "\n");
    EXPECT_EQ(imported->comment, "hello");
    EXPECT_TRUE(imported->trackers.empty());
    // The piece size follows the payload: the smallest, 16 KiB, here.
    EXPECT_EQ(imported->piece_length, 16384u);
    EXPECT_EQ(imported->piece_count, 37u);
}

// A folder with every option: one tier per tracker, web seeds, private,
// source and a chosen piece size; what is left out is listed on stderr.
TEST(CliCreate, FolderWithEveryOption) {
    CliWorld world;
    write_file(world.root() / "Pack" / "b.bin", std::string(70000, 'b'));
    write_file(world.root() / "Pack" / "a" / "x.txt", "x");
    write_file(world.root() / "Pack" / ".hidden", "h");
    fs::path output = world.root() / "pack.torrent";
    Outcome outcome =
        world.run({"create", (world.root() / "Pack").string(), output.string(), "--tracker",
                   "udp://198.51.100.1:6969/announce", "--tracker=http://198.51.100.2/announce",
                   "--tracker", "http://10.0.0.1/announce", "--web-seed", "http://198.51.100.3/",
                   "--private", "--source", "LAB", "--piece-size", "32K"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err,
              "left out: .hidden\n"
              "refused by the address guard, not written: http://10.0.0.1/announce\n");
    std::string bytes = read_file(output);
    auto imported = import_torrent_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), "/x");
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(outcome.out, imported->info_hash + "\n");
    EXPECT_EQ(imported->name, "Pack");
    ASSERT_EQ(imported->files.size(), 2u);
    EXPECT_EQ(imported->files[0].relative_path, "Pack/a/x.txt");
    EXPECT_EQ(imported->piece_length, 32768u);
    ASSERT_EQ(imported->trackers.size(), 2u);
    EXPECT_EQ(imported->trackers[1].tier, 1u);
    EXPECT_EQ(imported->web_seeds, std::vector<std::string>{"http://198.51.100.3/"});
    EXPECT_NE(bytes.find("7:privatei1e"), std::string::npos);
    EXPECT_NE(bytes.find("6:source3:LAB"), std::string::npos);

    Outcome odd = world.run(
        {"create", (world.root() / "Pack").string(), output.string(), "--piece-size", "48K"});
    EXPECT_EQ(odd.exit_code, 1);
    EXPECT_EQ(odd.err, std::string(kBadPieceLength) + "\n");
    Outcome bad = world.run(
        {"create", (world.root() / "Pack").string(), output.string(), "--piece-size", "big"});
    EXPECT_EQ(bad.exit_code, 2);
}

TEST(CliCreate, DefaultsAreTheWizardDefaults) {
    CliWorld world;
    write_file(world.root() / "payload.bin", "data");
    fs::path output = world.root() / "made.torrent";
    Outcome outcome =
        world.run({"create", (world.root() / "payload.bin").string(), output.string()});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    std::string bytes = read_file(output);
    auto imported = import_torrent_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), "/x");
    ASSERT_TRUE(imported.has_value());
    // The defaults are compared with the client's own constants, so changing a default needs no
    // edit here.
    EXPECT_EQ(imported->comment, kDefaultWizardComment);
    ASSERT_EQ(imported->trackers.size(), 1u);
    EXPECT_EQ(imported->trackers[0].url, default_tracker_url());
}

TEST(CliCreate, FailureMessageOnStandardError) {
    CliWorld world;
    Outcome outcome = world.run(
        {"create", (world.root() / "absent.bin").string(), (world.root() / "x.torrent").string()});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "元ファイルの読み込みに失敗しました: No such file or directory\n");
    EXPECT_EQ(outcome.out, "");
}

// ---- run ----

TEST(CliRun, FindsThePayloadOnDiskAndEndsSeeding) {
    CliWorld world;
    const fs::path payload = world.save_dir() / "payload.bin";
    write_file(payload, std::string(700000, 's'));
    const fs::path torrent = world.root() / "payload.torrent";
    Outcome created = world.run(
        {"create", payload.string(), torrent.string(), "--tracker", "", "--piece-size", "256K"});
    ASSERT_EQ(created.exit_code, 0) << created.err;

    Outcome outcome =
        world.run({"run", "--exit-when-done", "--max-seconds", "60", torrent.string()},
                  std::chrono::seconds(90));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("✓ .torrent を追加し実ファイル転送を開始しました: payload.bin\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("payload.bin  ↑ シード共有中  100.0%  ピース 3 / 3"),
              std::string::npos)
        << outcome.out;

    auto state = parse_state(read_file(world.state_file()));
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->torrents.size(), 1u);
    const TorrentItem& item = state->torrents[0];
    EXPECT_EQ(item.status, TorrentStatus::Seeding);
    EXPECT_EQ(item.info_hash, created.out.substr(0, 40));
    ASSERT_EQ(item.piece_states.size(), 3u);
    for (PieceState piece : item.piece_states) EXPECT_EQ(piece, PieceState::Verified);
    EXPECT_EQ(item.downloaded_bytes, 700000u);
}

// A magnet task still fetching its info dictionary shows the window's label,
// not a piece count of its one-piece placeholder. (No tracker and no DHT
// bootstrap node: nothing leaves the host.)
TEST(CliRun, ProgressOfAMagnetTaskShowsTheFetchingLabel) {
    CliWorld world;
    auto magnet = import_magnet_text(
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=fetching.iso",
        world.save_dir().string());
    ASSERT_TRUE(magnet.has_value());
    magnet->trackers.clear();
    PersistedState stored;
    stored.settings = default_settings();
    stored.torrents = {*magnet};
    write_file(world.state_file(), serialize_state(stored));

    Outcome outcome = world.run({"run", "--max-seconds", "2.5"});
    EXPECT_EQ(outcome.exit_code, 3) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("fetching.iso  ⏳ メタデータ取得中...  ↓ "), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("ピース"), std::string::npos) << outcome.out;
}

TEST(CliRun, TimeLimitWithIncompleteTasksExitsWith3) {
    CliWorld world;
    // The source lies outside the save folder and the torrent has no tracker, so the task is still
    // incomplete when the time limit ends the run.
    fs::path torrent =
        make_torrent(world, world.root() / "src" / "elsewhere.bin", "not in save dir");
    // The fraction also checks that the limit is not restricted to whole seconds.
    Outcome outcome = world.run({"run", "--max-seconds", "1.5", torrent.string()});
    EXPECT_EQ(outcome.exit_code, 3) << outcome.out << outcome.err;
    auto state = parse_state(read_file(world.state_file()));
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->torrents.size(), 1u);
    EXPECT_EQ(state->torrents[0].status, TorrentStatus::Downloading);
}

TEST(CliRun, EmptyListIsNeverDoneButTheTimeLimitEndsCleanly) {
    CliWorld world;
    Outcome outcome = world.run({"run", "--exit-when-done", "--max-seconds", "1"});
    // The limit ends this run too, but with no unfinished task in the list the code is 0 and not
    // 3.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.starts_with(std::string(kDefaultStatusMessage) + "\n")) << outcome.out;
    EXPECT_TRUE(fs::exists(world.state_file()));
}

TEST(CliRun, StopsOnSigtermAndSaves) {
    CliWorld world;
    fs::path torrent = make_torrent(world, world.root() / "src" / "wait.bin", "waiting");
    world.on_started([](pid_t pid) {
        // The pause gives the client time to start, add the torrent and be ready for the signal. A
        // SIGTERM that arrives before it is handled would kill the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(pid, SIGTERM);
    });
    // No --max-seconds is given, so the signal is what should end this run; otherwise the default
    // 30-second limit fails the test.
    Outcome outcome = world.run({"run", torrent.string()});
    // Exit code 0 shows that the signal was handled, since a process killed by SIGTERM would be
    // reported as -1.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    auto state = parse_state(read_file(world.state_file()));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->torrents.size(), 1u);
}

// While another process holds the state file (here: this test), run and
// daemon (and the password setting, before it asks) refuse at once and write
// nothing, whether a state file exists or not.
TEST(CliRun, RefusesAStateFileInUse) {
    CliWorld world;
    fs::create_directories(world.state_file().parent_path());
    fs::path lock_path = world.state_file();
    lock_path += ".lock";
    LockAttempt held = try_lock_file(lock_path);
    ASSERT_EQ(held.outcome, LockOutcome::Locked) << held.error;
    const fs::path torrent = make_torrent(world, world.root() / "src" / "busy.bin", "busy");
    const std::string stored = serialize_state(PersistedState{default_settings(), {}});
    for (bool with_state : {false, true}) {
        if (with_state) write_file(world.state_file(), stored);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"run", "--max-seconds", "5", torrent.string()},
              std::vector<std::string>{"daemon", "--rpc-port", "19391"},
              std::vector<std::string>{"daemon", "--set-rpc-password", "admin"}}) {
            Outcome outcome = world.run(args);
            EXPECT_EQ(outcome.exit_code, 1) << args[0] << outcome.out << outcome.err;
            EXPECT_EQ(outcome.err, "※ 別のプロセスが同じ状態ファイルを使用中です\n") << args[0];
            EXPECT_EQ(outcome.out, "") << args[0];
            if (with_state) {
                EXPECT_EQ(read_file(world.state_file()), stored) << args[0];
            } else {
                EXPECT_FALSE(fs::exists(world.state_file())) << args[0];
            }
        }
    }
    // Released: run works again.
    held = LockAttempt{};
    Outcome outcome = world.run({"run", "--max-seconds", "1"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
}

// ---- daemon ----

TEST(CliDaemon, StoresAPasswordHashAndRefusesAnOpenAddressWithoutOne) {
    CliWorld world;
    // An address other than loopback needs a user and password first.
    Outcome open = world.run({"daemon", "--rpc-bind", "0.0.0.0", "--max-seconds", "5"});
    EXPECT_EQ(open.exit_code, 1);
    EXPECT_NE(open.err.find("refusing to serve on 0.0.0.0 without a user name and password"),
              std::string::npos)
        << open.err;

    world.feed_stdin("one\nother\n");
    Outcome differ = world.run({"daemon", "--set-rpc-password", "admin"});
    EXPECT_EQ(differ.exit_code, 1);
    EXPECT_NE(differ.err.find("the two passwords differ"), std::string::npos) << differ.err;

    world.feed_stdin("s3cret pass\ns3cret pass\n");
    Outcome stored = world.run({"daemon", "--set-rpc-password", "admin"});
    EXPECT_EQ(stored.exit_code, 0) << stored.err;
    const std::string text = read_file(world.state_file());
    auto state = parse_state(text);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->settings.rpc_username, "admin");
    EXPECT_TRUE(state->settings.rpc_password_hash.starts_with("pbkdf2-sha256$"));
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << "never the password itself";
}

}  // namespace
}  // namespace velmora
