#include "bt_engine/wire/mse_handshake.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

MseRandom seeded_random(uint64_t seed) {
    return [state = seed](std::span<uint8_t> out) mutable {
        for (uint8_t& byte : out) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<uint8_t>(state);
        }
    };
}

Sha1Digest torrent_hash(uint8_t fill) {
    Sha1Digest h{};
    h.fill(fill);
    return h;
}

MseHandshake::TorrentFinder serving(std::vector<Sha1Digest> hashes) {
    return [hashes = std::move(hashes)](const Sha1Digest& req2) -> std::optional<Sha1Digest> {
        for (const Sha1Digest& h : hashes) {
            if (MseHandshake::req2_hash(h) == req2) return h;
        }
        return std::nullopt;
    };
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Moves bytes between the two sides, `chunk` at a time, until neither has
// anything to send; `tamper` may change what A sends (true) or B sends.
struct Wire {
    size_t chunk = 1 << 20;
    std::function<void(bool from_a, size_t offset, std::vector<uint8_t>&)> tamper;
    size_t sent_by_a = 0;
    size_t sent_by_b = 0;

    void deliver(MseHandshake& to, std::vector<uint8_t>& queue, std::vector<uint8_t>& reply,
                 bool from_a) {
        size_t& sent = from_a ? sent_by_a : sent_by_b;
        if (tamper) tamper(from_a, sent, queue);
        sent += queue.size();
        for (size_t at = 0; at < queue.size() && to.state() == MseState::InProgress; at += chunk) {
            const size_t n = std::min(chunk, queue.size() - at);
            to.feed({queue.data() + at, n}, reply);
        }
        queue.clear();
    }

    void run(MseHandshake& a, MseHandshake& b) {
        std::vector<uint8_t> to_b = a.start();
        std::vector<uint8_t> to_a;
        for (int round = 0; round < 8 && (!to_a.empty() || !to_b.empty()); ++round) {
            deliver(b, to_b, to_a, true);
            deliver(a, to_a, to_b, false);
        }
    }
};

// ---- Which method two policies agree on ----
TEST(MseHandshake, BothSidesAgreeOnTheMethodTheirPoliciesAllow) {
    struct Case {
        uint32_t provide;
        uint32_t accept;
        uint32_t selected;  // 0: refused
    };
    const uint32_t both = kCryptoRc4 | kCryptoPlaintext;
    const Case cases[] = {
        {both, both, kCryptoRc4},
        {kCryptoRc4, both, kCryptoRc4},
        {both, kCryptoPlaintext, kCryptoPlaintext},
        {kCryptoPlaintext, both, kCryptoPlaintext},
        {kCryptoRc4, kCryptoPlaintext, 0},
        {kCryptoPlaintext, kCryptoRc4, 0},
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.provide) + " offered, " + std::to_string(c.accept) +
                     " accepted");
        const Sha1Digest info_hash = torrent_hash(0xAB);
        MseHandshake a = MseHandshake::initiator(info_hash, c.provide, bytes_of("handshake of A"),
                                                 seeded_random(seed++));
        MseHandshake b = MseHandshake::responder(serving({torrent_hash(1), info_hash}), c.accept,
                                                 seeded_random(seed++));
        Wire{}.run(a, b);
        if (c.selected == 0) {
            EXPECT_EQ(b.state(), MseState::Failed);
            EXPECT_EQ(b.error(), MseError::NoCommonMethod);
            continue;
        }
        ASSERT_EQ(a.state(), MseState::Done);
        ASSERT_EQ(b.state(), MseState::Done);
        EXPECT_EQ(a.selected(), c.selected);
        EXPECT_EQ(b.selected(), c.selected);
        EXPECT_EQ(b.info_hash(), info_hash);
        EXPECT_EQ(b.take_initial_payload(), bytes_of("handshake of A"));

        // The payload stream in both directions.
        MseCipher cipher_a = a.take_cipher();
        MseCipher cipher_b = b.take_cipher();
        EXPECT_EQ(cipher_a.encrypted(), c.selected == kCryptoRc4);
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> message = bytes_of("message " + std::to_string(i));
            std::vector<uint8_t> wire = message;
            cipher_a.encrypt(wire);
            EXPECT_EQ(wire != message, c.selected == kCryptoRc4);
            cipher_b.decrypt(wire);
            EXPECT_EQ(wire, message);
            cipher_b.encrypt(wire);
            cipher_a.decrypt(wire);
            EXPECT_EQ(wire, message);
        }
    }
}

// A byte at a time, with every padding length the random source picks, and
// payload that arrives in the same read as the end of the handshake.
TEST(MseHandshake, ToleratesAnySplitOfTheStreamAndKeepsBytesReadPastIt) {
    for (uint64_t seed = 10; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        const Sha1Digest info_hash = torrent_hash(0x5A);
        const uint32_t both = kCryptoRc4 | kCryptoPlaintext;
        MseHandshake a =
            MseHandshake::initiator(info_hash, both, bytes_of("IA"), seeded_random(seed));
        MseHandshake b =
            MseHandshake::responder(serving({info_hash}), both, seeded_random(seed * 7919));
        std::vector<uint8_t> to_b = a.start();
        std::vector<uint8_t> to_a;
        for (uint8_t byte : to_b) b.feed({&byte, 1}, to_a);
        to_b.clear();
        ASSERT_EQ(b.state(), MseState::InProgress);
        for (uint8_t byte : to_a) a.feed({&byte, 1}, to_b);
        to_a.clear();
        for (uint8_t byte : to_b) b.feed({&byte, 1}, to_a);
        ASSERT_EQ(b.state(), MseState::Done);

        // B's reply and its first payload message in one read.
        MseCipher cipher_b = b.take_cipher();
        std::vector<uint8_t> first = bytes_of("first payload");
        cipher_b.encrypt(first);
        to_a.insert(to_a.end(), first.begin(), first.end());
        std::vector<uint8_t> ignored;
        a.feed(to_a, ignored);
        ASSERT_EQ(a.state(), MseState::Done);
        EXPECT_EQ(a.take_payload(), bytes_of("first payload"));
    }
}

// ---- Hostile remotes: each ends the handshake, within the bounds ----
TEST(MseHandshake, RefusesHostileStreams) {
    const Sha1Digest info_hash = torrent_hash(0x33);
    const uint32_t both = kCryptoRc4 | kCryptoPlaintext;
    // Without padding each side's stream is at fixed offsets. A: Ya 0-95,
    // req1 96, req2^req3 116, VC 136, crypto_provide 144, len(PadC) 148.
    // B: Yb 0-95, VC 96, crypto_select 104, len(PadD) 108.
    struct Case {
        const char* name;
        bool from_a;
        size_t at;
        uint8_t mask;
        MseError error;  // of B when A's bytes were changed, else of A
    };
    const Case cases[] = {
        {"unknown torrent", true, 116, 0xFF, MseError::UnknownTorrent},
        {"VC not zero", true, 136, 0x01, MseError::BadVerification},
        {"PadC longer than 512", true, 148, 0x04, MseError::BadLength},
        {"req1 never sent", true, 96, 0xFF, MseError::NoSync},
        {"B's VC not found", false, 96, 0x01, MseError::NoSync},
        {"selection not one method", false, 107, 0x04, MseError::BadSelection},
        {"PadD longer than 512", false, 108, 0x04, MseError::BadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MseRandom no_padding = [inner = seeded_random(99)](std::span<uint8_t> out) mutable {
            inner(out);
            if (out.size() == 2) out[0] = out[1] = 0;  // the padding length
        };
        MseHandshake a = MseHandshake::initiator(info_hash, both, bytes_of("IA"), no_padding);
        MseHandshake b = MseHandshake::responder(serving({info_hash}), both, no_padding);
        Wire wire;
        wire.tamper = [&](bool from_a, size_t offset, std::vector<uint8_t>& bytes) {
            if (from_a == c.from_a && c.at >= offset && c.at < offset + bytes.size())
                bytes[c.at - offset] ^= c.mask;
        };
        wire.run(a, b);
        MseHandshake& failed = c.from_a ? b : a;
        if (c.error == MseError::NoSync) {
            // The marker may still come after up to 512 bytes of padding;
            // a stream that never holds it ends the handshake there.
            ASSERT_EQ(failed.state(), MseState::InProgress);
            std::vector<uint8_t> garbage(kMseMaxPadding, 0x77), ignored;
            failed.feed(garbage, ignored);
        }
        EXPECT_EQ(failed.state(), MseState::Failed);
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST(MseHandshake, RefusesPublicKeysThatGiveAGuessableSecret) {
    const uint32_t both = kCryptoRc4 | kCryptoPlaintext;
    std::array<uint8_t, kMseKeySize> zero{}, one{}, above_prime{};
    one.back() = 1;
    above_prime.fill(0xFF);
    for (const auto& key : {zero, one, above_prime}) {
        MseHandshake b = MseHandshake::responder(serving({}), both, seeded_random(5));
        std::vector<uint8_t> out;
        EXPECT_EQ(b.feed(key, out), MseState::Failed);
        EXPECT_EQ(b.error(), MseError::BadPublicKey);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace velmora
