// Our outgoing sessions against our listener over loopback, for every pair
// of encryption policies: which form the connection ends up in, what the
// peer row says, and which addresses are remembered.
#include "bt_engine/listener_greeting.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bt_engine/listener.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "common/sha1.hpp"
#include "testing/engine_settings.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ScratchDir;

constexpr uint64_t kPieceLength = 65536;
constexpr uint64_t kPieces = 4;
constexpr uint64_t kTotal = kPieceLength * kPieces;

InfoHashBytes hash_of(uint8_t fill) {
    InfoHashBytes h{};
    h.fill(fill);
    return h;
}

// A seeder behind our listener (every piece on disk) and a downloader that
// lacks piece 0, each with its own folder.
class GreetingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        payload_.resize(kTotal);
        for (size_t i = 0; i < payload_.size(); ++i)
            payload_[i] = static_cast<uint8_t>((i * 13) ^ (i >> 7));
        seed_ = make_item("seed");
        for (uint64_t i = 0; i < kPieces; ++i)
            ASSERT_TRUE(write_piece(seed_, i, piece(i)).has_value());
        seed_runtime_ = make_runtime(seed_);
        seed_runtime_->status = TorrentStatus::Seeding;
        testing::set_piece_states(*seed_runtime_,
                                  std::vector<PieceState>(kPieces, PieceState::Verified));
        seed_runtime_->info_hash_v2 = hash_of(0x2F);
        {
            std::lock_guard lock(table_->mutex);
            table_->runtimes["seed"] = seed_runtime_;
            table_->order.push_back("seed");
        }
        table_->encryption = listener_policy_;
        auto loop = EventLoop::create();
        ASSERT_TRUE(loop.has_value());
        table_->loop = std::move(*loop);
        table_->loop->start();
        ListenerOptions options;
        options.io_timeout = 3s;
        options.handshake_timeout = 3s;
        options.exchange.status_poll = 50ms;
        auto bound = SeedingListener::bind(0, table_, options);
        ASSERT_TRUE(bound.has_value());
        listener_ = std::move(*bound);
    }

    void TearDown() override {
        EXPECT_TRUE(listener_->wait_idle(10s));
        listener_.reset();
        table_->loop->stop();
    }

    TorrentItem make_item(const std::string& folder) {
        TorrentItem item;
        item.id = folder;
        item.info_hash_bytes = hash_of(0x42);
        item.piece_length = kPieceLength;
        item.total_bytes = kTotal;
        item.piece_count = kPieces;
        for (uint64_t i = 0; i < kPieces; ++i) item.piece_hashes.push_back(sha1(piece(i)));
        item.piece_states.assign(kPieces, PieceState::Verified);
        item.piece_states[0] = PieceState::Pending;
        TorrentFileEntry file;
        file.relative_path = "payload.bin";
        file.size_bytes = kTotal;
        item.files.push_back(file);
        item.save_dir = (dir_ / folder).string();
        return item;
    }

    std::span<const uint8_t> piece(uint64_t i) const {
        return std::span(payload_).subspan(i * kPieceLength, kPieceLength);
    }

    SocketAddress listener_address() const {
        return SocketAddress::v4(127, 0, 0, 1, listener_->port());
    }

    ScratchDir dir_;
    std::vector<uint8_t> payload_;
    TorrentItem seed_;
    std::shared_ptr<TorrentRuntime> seed_runtime_;
    std::shared_ptr<PeerEncryption> listener_policy_ = std::make_shared<PeerEncryption>();
    std::shared_ptr<TransferEngine::Table> table_ = std::make_shared<TransferEngine::Table>();
    std::unique_ptr<SeedingListener> listener_;
};

// A downloader that fetches piece 0 from our listener once, under `policy`
// (none: plaintext only), naming the torrent by `info_hash`.
struct Download {
    SessionResult end = SessionEnd::PeerClosed;
    bool got_piece = false;
    std::string label;
};

Download download_once(const TorrentItem& item, const std::shared_ptr<PeerEncryption>& policy,
                       const SocketAddress& to) {
    auto runtime = make_runtime(item);
    TaskSettings settings = *testing::loopback_settings();
    settings.peer.connect_timeout = 2s;
    settings.peer.io_timeout = 2s;
    settings.peer.exchange.nothing_wanted = 200ms;
    settings.peer.exchange.status_poll = 50ms;
    runtime->settings = std::make_shared<const TaskSettings>(settings);
    runtime->encryption = policy;
    Download out;
    std::atomic<bool> ended = false;
    std::jthread session([&] {
        out.end = run_peer_session(item, *runtime, to, make_peer_id(), 0);
        ended = true;
    });
    // The session's row names the form while it is connected (it stays
    // for at least nothing_wanted after the piece).
    std::string label;
    for (int i = 0; i < 5000 && !ended; ++i) {
        {
            RuntimeLock lock(*runtime);
            if (!runtime->peers.empty()) label = runtime->peers[0].encryption_label;
        }
        std::this_thread::sleep_for(2ms);
    }
    session.join();
    out.label = label;
    RuntimeLock lock(*runtime);
    out.got_piece = runtime->pieces[0] == PieceState::Verified;
    return out;
}

// ---- Every pair of policies ----

TEST_F(GreetingTest, PoliciesMeetInBothDirections) {
    using P = EncryptionPolicy;
    struct Case {
        const char* what;
        std::optional<P> ours;  // none: a client that speaks plaintext only
        P theirs;               // our listener's
        bool served;
        std::string_view label;
        std::optional<WireForm> remembered;  // the first form of the next connection
    };
    const Case cases[] = {
        {"require -> require", P::RequireMsePe, P::RequireMsePe, true, kLabelMse,
         WireForm::Encrypted},
        {"require -> prefer", P::RequireMsePe, P::PreferMsePe, true, kLabelMse,
         WireForm::Encrypted},
        {"require -> fallback", P::RequireMsePe, P::AllowFallback, true, kLabelMse,
         WireForm::Encrypted},
        {"prefer -> require", P::PreferMsePe, P::RequireMsePe, true, kLabelMse,
         WireForm::Encrypted},
        {"prefer -> prefer", P::PreferMsePe, P::PreferMsePe, true, kLabelMse, WireForm::Encrypted},
        {"prefer -> fallback", P::PreferMsePe, P::AllowFallback, true, kLabelMse,
         WireForm::Encrypted},
        // Plaintext refused: the retry is encrypted, and remembered.
        {"fallback -> require", P::AllowFallback, P::RequireMsePe, true, kLabelMse,
         WireForm::Encrypted},
        {"fallback -> prefer", P::AllowFallback, P::PreferMsePe, true, kLabelSwarm,
         WireForm::Plaintext},
        {"fallback -> fallback", P::AllowFallback, P::AllowFallback, true, kLabelSwarm,
         WireForm::Plaintext},
        {"plaintext only -> require", std::nullopt, P::RequireMsePe, false, "", std::nullopt},
        {"plaintext only -> prefer", std::nullopt, P::PreferMsePe, true, kLabelSwarm, std::nullopt},
    };
    int round = 0;
    for (const Case& c : cases) {
        listener_policy_->set_policy(c.theirs);
        auto policy = c.ours ? std::make_shared<PeerEncryption>(*c.ours) : nullptr;
        const TorrentItem item = make_item("down" + std::to_string(round++));
        const Download d = download_once(item, policy, listener_address());
        EXPECT_EQ(d.got_piece, c.served) << c.what;
        EXPECT_EQ(d.end.has_value(), c.served) << c.what;
        EXPECT_EQ(d.label, c.label) << c.what;
        if (policy && c.remembered) {
            EXPECT_EQ(policy->plan(listener_address()).first, *c.remembered) << c.what;
        }
    }
}

// Remotes that key the encrypted handshake with a hybrid torrent's
// truncated v2 hash, and name it so in their handshake, are served.
TEST_F(GreetingTest, HybridTorrentNamedByItsV2HashIsServedEncrypted) {
    TorrentItem item = make_item("hybrid");
    item.info_hash_bytes = hash_of(0x2F);
    const Download d = download_once(
        item, std::make_shared<PeerEncryption>(EncryptionPolicy::RequireMsePe), listener_address());
    EXPECT_TRUE(d.got_piece);
    EXPECT_EQ(d.label, kLabelMse);
}

// ---- Refusals ----

// A remote that sends garbage, or keys its handshake with a torrent we do
// not serve, is closed without an answer beyond our public key; the
// listener's slot is free again within the handshake deadline.
TEST_F(GreetingTest, GarbageAndUnknownTorrentsAreClosed) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> garbage(2000, 0xA5);
    std::vector<uint8_t> short_key(40, 0x01);
    const Case cases[] = {
        {"2000 bytes without the marker", garbage},
        {"a public key that stops", short_key},
    };
    for (const Case& c : cases) {
        SocketStream s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(listener_->port());
        ASSERT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
        ASSERT_TRUE(s.write_all(c.bytes, 2s));
        // Our side answers at most its key and padding, then closes.
        std::vector<uint8_t> answer(kMseKeySize + kMseMaxPadding + 1);
        size_t got = 0;
        while (got < answer.size()) {
            uint8_t byte = 0;
            if (!s.read_exact(&byte, 1, 5s)) break;
            ++got;
        }
        EXPECT_LE(got, kMseKeySize + kMseMaxPadding) << c.what;
    }
    TorrentItem other = make_item("other");
    other.info_hash_bytes = hash_of(0x13);
    const Download unknown =
        download_once(other, std::make_shared<PeerEncryption>(EncryptionPolicy::RequireMsePe),
                      listener_address());
    EXPECT_FALSE(unknown.end.has_value());
    EXPECT_FALSE(unknown.got_piece);
}

TEST(ServedInfoHashes, EveryActiveTorrentWithTheV2HashOfHybrids) {
    TransferEngine::Table table;
    auto add = [&](const std::string& id, uint8_t fill, TorrentStatus status,
                   std::optional<uint8_t> v2) {
        auto runtime = std::make_shared<TorrentRuntime>();
        runtime->info_hash = hash_of(fill);
        runtime->status = status;
        if (v2) runtime->info_hash_v2 = hash_of(*v2);
        table.runtimes[id] = runtime;
    };
    add("a", 1, TorrentStatus::Seeding, std::nullopt);
    add("b", 2, TorrentStatus::Downloading, 3);
    add("c", 4, TorrentStatus::Paused, std::nullopt);
    auto hashes = served_info_hashes(table);
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<InfoHashBytes>{hash_of(1), hash_of(2), hash_of(3)}));
}

// ---- The greeting as a machine ----

// Repeatable key material for both sides.
MseRandom counting_random(uint8_t start) {
    return [n = start](std::span<uint8_t> out) mutable {
        for (uint8_t& byte : out) byte = n++;
    };
}

enum class Form : uint8_t { Plain, Rc4, PlainInsideMse };

struct Greeted {
    GreetingState state = GreetingState::InProgress;
    GreetingOutcome outcome;
};

// One remote greeting the machine in `form`, keyed (when encrypted) with
// `key` and naming `named` in its handshake, followed by `after`; fed in
// pieces of `chunk` bytes.
Greeted greet_machine(Form form, const PeerEncryption* policy, const InfoHashBytes& key,
                      const Handshake& handshake, std::span<const uint8_t> after, size_t chunk) {
    const auto start = SteadyClock::time_point{} + 1h;
    IncomingGreeting greeting(
        start + 10s, policy,
        [] {
            return std::vector<InfoHashBytes>{hash_of(0x42), hash_of(0x2F)};
        },
        counting_random(7));
    auto feed = [&](std::span<const uint8_t> bytes) {
        for (size_t at = 0; at < bytes.size() && greeting.state() == GreetingState::InProgress;
             at += chunk)
            greeting.on_bytes(bytes.subspan(at, std::min(chunk, bytes.size() - at)), start);
    };
    std::vector<uint8_t> first(handshake.begin(), handshake.end());
    first.insert(first.end(), after.begin(), after.end());
    if (form == Form::Plain) {
        feed(first);
    } else {
        const uint32_t provide = form == Form::Rc4 ? kCryptoRc4 : kCryptoPlaintext;
        // The bytes past the handshake ride in the initial payload.
        MseHandshake remote = MseHandshake::initiator(key, provide, first, counting_random(99));
        std::vector<uint8_t> to_us = remote.start();
        for (int round = 0; round < 8 && greeting.state() == GreetingState::InProgress; ++round) {
            feed(to_us);
            to_us.clear();
            const auto answer = greeting.pending_output();
            const std::vector<uint8_t> copy(answer.begin(), answer.end());
            greeting.consume_output(copy.size());
            if (!copy.empty()) remote.feed(copy, to_us);
        }
    }
    Greeted out;
    out.state = greeting.state();
    if (out.state == GreetingState::Done) out.outcome = greeting.take_outcome();
    return out;
}

TEST(IncomingGreetingMachine, FormsPoliciesAndWhatIsLeftForTheSession) {
    using P = EncryptionPolicy;
    const Handshake ours = build_handshake(hash_of(0x42), make_peer_id());
    Handshake not_19 = ours;
    not_19[0] = 18;
    const std::vector<uint8_t> after = {0, 0, 0, 1, 2, 0, 0};  // interested, then a part
    struct Case {
        const char* what;
        Form form;
        std::optional<P> policy;  // none: both forms
        InfoHashBytes key;
        Handshake handshake;
        size_t chunk;
        GreetingState state;
        bool encrypted;
    };
    const Case cases[] = {
        {"plaintext at once",
         Form::Plain,
         std::nullopt,
         {},
         ours,
         4096,
         GreetingState::Done,
         false},
        {"plaintext a byte at a time",
         Form::Plain,
         P::PreferMsePe,
         {},
         ours,
         1,
         GreetingState::Done,
         false},
        {"plaintext refused",
         Form::Plain,
         P::RequireMsePe,
         {},
         ours,
         4096,
         GreetingState::Refused,
         false},
        {"rc4 under require", Form::Rc4, P::RequireMsePe, hash_of(0x42), ours, 4096,
         GreetingState::Done, true},
        {"rc4 a byte at a time", Form::Rc4, std::nullopt, hash_of(0x42), ours, 1,
         GreetingState::Done, true},
        {"keyed with the v2 hash", Form::Rc4, P::AllowFallback, hash_of(0x2F), ours, 700,
         GreetingState::Done, true},
        {"plaintext inside, allowed", Form::PlainInsideMse, P::PreferMsePe, hash_of(0x42), ours,
         4096, GreetingState::Done, false},
        {"plaintext inside, refused", Form::PlainInsideMse, P::RequireMsePe, hash_of(0x42), ours,
         4096, GreetingState::Refused, false},
        {"keyed with a torrent not served", Form::Rc4, std::nullopt, hash_of(0x13), ours, 4096,
         GreetingState::Refused, false},
        {"inner handshake not starting with 19", Form::Rc4, std::nullopt, hash_of(0x42), not_19,
         4096, GreetingState::Refused, false},
    };
    for (const Case& c : cases) {
        std::optional<PeerEncryption> policy;
        if (c.policy) policy.emplace(*c.policy);
        const Greeted g =
            greet_machine(c.form, policy ? &*policy : nullptr, c.key, c.handshake, after, c.chunk);
        EXPECT_EQ(g.state, c.state) << c.what;
        if (g.state != GreetingState::Done) continue;
        EXPECT_EQ(g.outcome.received, c.handshake) << c.what;
        // Fed a byte at a time, the plaintext greeting ends at its last
        // byte; the rest is the session's to read.
        const bool rest_fed = c.form != Form::Plain || c.chunk > after.size() + kHandshakeSize;
        EXPECT_EQ(g.outcome.payload, rest_fed ? after : std::vector<uint8_t>{}) << c.what;
        EXPECT_EQ(g.outcome.encrypted(), c.encrypted) << c.what;
        EXPECT_EQ(g.outcome.mse, c.form != Form::Plain) << c.what;
        if (g.outcome.mse) {
            EXPECT_EQ(g.outcome.skey, c.key) << c.what;
        }
    }
}

// The deadline counts from the accept, whatever arrives meanwhile; a close
// before the end refuses too.
TEST(IncomingGreetingMachine, DeadlineAndCloseRefuse) {
    const auto start = SteadyClock::time_point{} + 1h;
    const Handshake h = build_handshake(hash_of(0x42), make_peer_id());
    IncomingGreeting trickled(start + 500ms, nullptr, {});
    for (size_t i = 0; i < 30; ++i) trickled.on_bytes(std::span(h).subspan(i, 1), start + i * 10ms);
    EXPECT_EQ(trickled.state(), GreetingState::InProgress);
    EXPECT_EQ(trickled.deadline(), start + 500ms);
    trickled.on_time(start + 499ms);
    EXPECT_EQ(trickled.state(), GreetingState::InProgress);
    trickled.on_bytes(std::span(h).subspan(30), start + 500ms);
    EXPECT_EQ(trickled.state(), GreetingState::Refused);

    IncomingGreeting closed(start + 500ms, nullptr, {});
    closed.on_bytes(std::span(h).first(40), start);
    closed.on_closed();
    EXPECT_EQ(closed.state(), GreetingState::Refused);

    IncomingGreeting timed(start + 500ms, nullptr, {});
    timed.on_time(start + 500ms);
    EXPECT_EQ(timed.state(), GreetingState::Refused);
}

}  // namespace
}  // namespace velmora
