// MseStream over a scripted stream: bytes read past the handshake come
// first, reads are decrypted, and writes the socket takes only in part come
// out whole, in order and under one key stream.
#include "bt_engine/peer/mse_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Takes at most `per_write` bytes per write_some (0 to refuse), collects them.
class NarrowStream : public PeerStream {
  public:
    explicit NarrowStream(std::vector<uint8_t> input) : input_(std::move(input)) {}
    bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds) override {
        if (input_.size() - used_ < n) return false;
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(used_), n, buffer);
        used_ += n;
        return true;
    }
    bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return true;
    }
    StreamReadiness wait(bool want_read, bool want_write, std::chrono::milliseconds) override {
        return {want_read && used_ < input_.size(), want_write && per_write > 0};
    }
    std::optional<size_t> read_some(std::span<uint8_t> out) override {
        const size_t n = std::min(out.size(), input_.size() - used_);
        return read_exact(out.data(), n, 0ms) ? std::optional<size_t>(n) : std::nullopt;
    }
    std::optional<size_t> write_some(std::span<const uint8_t> bytes) override {
        const size_t n = std::min(bytes.size(), per_write);
        written.insert(written.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    size_t per_write = 0;
    std::vector<uint8_t> written;

  private:
    std::vector<uint8_t> input_;
    size_t used_ = 0;
};

std::vector<uint8_t> key(uint8_t fill) {
    return std::vector<uint8_t>(20, fill);
}

TEST(MseStream, PartialWritesComeOutWholeUnderOneKeyStream) {
    std::vector<uint8_t> plain(100000);
    std::iota(plain.begin(), plain.end(), uint8_t{0});
    NarrowStream socket({});
    MseStream stream(socket, MseCipher(Rc4(key(1)), Rc4(key(2))), {});

    // The caller's way: offer what is left, advance by what was taken.
    size_t offered = 0;
    for (int round = 0; round < 10000 && offered < plain.size(); ++round) {
        socket.per_write = round % 3 == 0 ? 0 : 777;  // sometimes nothing fits
        auto taken = stream.write_some(std::span(plain).subspan(offered));
        ASSERT_TRUE(taken.has_value());
        offered += *taken;
        (void)stream.wait(false, true, 0ms);  // sends what was kept
    }
    ASSERT_EQ(offered, plain.size());
    socket.per_write = 1 << 20;
    for (int round = 0; round < 10 && socket.written.size() < plain.size(); ++round)
        (void)stream.wait(false, true, 0ms);

    ASSERT_EQ(socket.written.size(), plain.size());
    Rc4 remote(key(1));
    remote.apply(socket.written);
    EXPECT_EQ(socket.written, plain);
}

TEST(MseStream, BytesReadPastTheHandshakeComeFirstThenReadsAreDecrypted) {
    std::vector<uint8_t> later = {10, 20, 30, 40};
    std::vector<uint8_t> sent = later;
    Rc4(key(2)).apply(sent);  // what the remote's key stream makes of them
    NarrowStream socket(sent);
    MseStream stream(socket, MseCipher(Rc4(key(1)), Rc4(key(2))), {1, 2, 3});

    EXPECT_TRUE(stream.wait(true, false, 0ms).readable);
    std::array<uint8_t, 5> first{};
    ASSERT_TRUE(stream.read_exact(first.data(), first.size(), 1s));
    EXPECT_EQ(first, (std::array<uint8_t, 5>{1, 2, 3, 10, 20}));
    std::array<uint8_t, 8> rest{};
    auto got = stream.read_some(rest);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(rest[0], 30);
    EXPECT_EQ(rest[1], 40);
}

}  // namespace
}  // namespace velmora
