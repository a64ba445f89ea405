// The exchange's state machine after the handshake, driven by the input:
// bytes from the remote, the time moving on, the remote reading part of
// what we send, a close or a failed write, over an in-memory runtime and an
// in-memory disk. Whatever happens, the session ends within bounded steps
// and leaves the runtime as it found it, but for the pieces it verified.
//
// Input: one flags byte (bit 0 incoming, bit 1 the remote speaks the
// extension protocol, bit 2 writes fail, bit 3 the remote sent a bitfield
// of everything first), then operations of one byte each with their
// arguments:
//   0 mod 4: two bytes n (big-endian), then up to n bytes from the remote
//   1 mod 4: one byte b, the clock moves on by 2 * b * b ms (up to 130 s)
//   2 mod 4: one byte b, the remote reads b/255 of what is pending
//   3 mod 4: one byte b, 255 a failed write, else the remote closes
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bt_engine/peer/peer_exchange.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "common/sha1.hpp"

namespace {

using namespace velmora;
using std::chrono::milliseconds;

constexpr uint64_t kPieceLength = 20000;
constexpr uint64_t kTotal = 45000;  // three pieces, the last one short

// Served blocks are zeros; a piece is "written" when it matches its digest.
class MemoryDisk final : public DiskJobs {
  public:
    explicit MemoryDisk(bool writes_fail) : writes_fail_(writes_fail) {}
    BlockRead read_block(const ServedFiles& served, uint64_t index, uint64_t begin,
                         uint64_t length) override {
        const uint64_t piece = piece_length_at(served.piece_length, served.total_bytes, index);
        if (!block_fits(begin, length, piece)) __builtin_trap();  // checked before it is asked
        return std::vector<uint8_t>(length, 0);
    }
    PieceCheck check_and_write(const TorrentItem& item, TorrentRuntime&, uint64_t index,
                               std::span<const uint8_t> data) override {
        if (index >= item.piece_hashes.size() || !piece_matches(data, index, item.piece_hashes))
            return PieceCheck::Mismatch;
        return writes_fail_ ? PieceCheck::WriteFailed : PieceCheck::Written;
    }

  private:
    bool writes_fail_;
};

const TorrentItem& fuzz_torrent() {
    static const TorrentItem item = [] {
        TorrentItem t;
        t.piece_length = kPieceLength;
        t.total_bytes = kTotal;
        t.piece_count = 3;
        for (uint64_t i = 0; i < 3; ++i)
            t.piece_hashes.push_back(sha1(std::vector<uint8_t>(i == 2 ? 5000 : kPieceLength, 0)));
        TorrentFileEntry file;
        file.relative_path = "payload.bin";
        file.size_bytes = kTotal;
        t.files.push_back(file);
        return t;
    }();
    return item;
}

// The remote's bytes as a seeder greets: every piece, then an unchoke.
std::vector<uint8_t> seeder_greeting() {
    return {0, 0, 0, 2, 5, 0xE0, 0, 0, 0, 1, 1};
}

struct Input {
    std::span<const uint8_t> rest;
    uint8_t byte() {
        if (rest.empty()) return 0;
        const uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
};

void consume(PeerExchange& exchange, uint8_t share, PeerExchange::Clock::time_point now) {
    const size_t pending = exchange.pending_output().size();
    if (pending > 0) exchange.consume_output(pending * share / 255, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TorrentItem& item = fuzz_torrent();
    Input input{std::span<const uint8_t>(data, size)};
    const uint8_t flags = input.byte();

    TorrentRuntime runtime;
    runtime.files = item.files;
    runtime.piece_length = item.piece_length;
    runtime.total_bytes = item.total_bytes;
    runtime.pieces =
        PieceTable({PieceState::Pending, PieceState::CorruptedReset, PieceState::Verified},
                   item.piece_length, item.total_bytes);
    runtime.status = TorrentStatus::Downloading;

    ExchangeSetup setup;
    setup.role = (flags & 1) != 0 ? ExchangeRole::Incoming : ExchangeRole::Outgoing;
    setup.item = &item;
    setup.served = served_files_of(item);
    // A session the remote opened names no port; its listen port may come.
    setup.peer = (flags & 1) != 0
                     ? SessionPeer{"198.51.100.9", "BitTorrent Peer", false, "198.51.100.9"}
                     : SessionPeer{"198.51.100.9:6881", "BitTorrent Peer"};
    setup.remote_extensions = (flags & 2) != 0;
    MemoryDisk disk((flags & 4) != 0);

    auto now = PeerExchange::Clock::time_point{} + std::chrono::hours(1);
    {
        PeerExchange exchange(runtime, setup, disk);
        exchange.start(now);
        if ((flags & 8) != 0) exchange.on_bytes(seeder_greeting(), now);
        while (!input.rest.empty() && !exchange.end()) {
            const uint8_t op = input.byte();
            switch (op % 4) {
                case 0: {
                    size_t n = size_t{input.byte()} << 8;
                    n |= input.byte();
                    n = std::min({n, input.rest.size(), kExchangeReadChunk});
                    // A driver reads only while the exchange wants to.
                    if (exchange.wants_read()) exchange.on_bytes(input.rest.first(n), now);
                    input.rest = input.rest.subspan(n);
                    break;
                }
                case 1: {
                    const uint8_t b = input.byte();
                    now += milliseconds(2 * b * b);
                    exchange.on_time(now);
                    break;
                }
                case 2:
                    consume(exchange, input.byte(), now);
                    break;
                default:
                    if (input.byte() == 255) {
                        exchange.on_write_failed();
                    } else {
                        exchange.on_closed(now);
                    }
                    break;
            }
            // The next deadline is never in the past after a look at the time.
            if (!exchange.end() && op % 4 == 1 && exchange.next_deadline() <= now) __builtin_trap();
        }
        // The remote closes and reads everything: the session ends.
        exchange.on_closed(now);
        for (int round = 0; round < 256 && !exchange.end(); ++round) {
            consume(exchange, 255, now);
            now += milliseconds(500);
            exchange.on_time(now);
        }
        if (!exchange.end()) __builtin_trap();
    }

    // Nothing stays claimed, listed, counted or held; verified bytes match.
    if (runtime.pieces.peer_count() != 0) __builtin_trap();
    if (runtime.candidates.due_count(now + std::chrono::hours(48)) != runtime.candidates.size())
        __builtin_trap();
    uint64_t verified = 0;
    for (size_t i = 0; i < runtime.pieces.size(); ++i) {
        if (runtime.pieces[i] == PieceState::Downloading) __builtin_trap();
        if (runtime.pieces.availability(i) != 0) __builtin_trap();
        if (i < 2 && runtime.pieces[i] == PieceState::Verified) verified += kPieceLength;
    }
    if (runtime.downloaded_bytes != verified) __builtin_trap();
    if (!runtime.peers.empty() || !runtime.choke_records.empty()) __builtin_trap();
    return 0;
}
