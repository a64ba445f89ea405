// A remote peer's byte stream after the handshake: framing, requests served
// from disk, block waits, verification and publishing of pieces.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "common/sha1.hpp"

namespace {

using namespace velmora;

std::string g_scratch_dir;

// libFuzzer ends a timed run through exit(), so the scratch folder goes then.
void remove_scratch_dir() {
    std::error_code ignored;
    if (!g_scratch_dir.empty()) std::filesystem::remove_all(g_scratch_dir, ignored);
}

// Three zero-filled pieces (the last one short); piece 2 is held on disk.
const TorrentItem& fuzz_torrent() {
    static const TorrentItem item = [] {
        TorrentItem t;
        char pattern[] = "/tmp/velmora-peer-fuzz-XXXXXX";
        const char* dir = mkdtemp(pattern);
        t.save_dir = dir != nullptr ? dir : "/tmp/velmora-peer-fuzz";
        if (dir != nullptr) {
            g_scratch_dir = dir;
            atexit(remove_scratch_dir);
        }
        t.piece_length = 20000;
        t.total_bytes = 45000;
        t.piece_count = 3;
        for (uint64_t i = 0; i < 3; ++i) {
            t.piece_hashes.push_back(sha1(std::vector<uint8_t>(i == 2 ? 5000 : 20000, 0)));
        }
        TorrentFileEntry file;
        file.relative_path = "payload.bin";
        file.size_bytes = t.total_bytes;
        t.files.push_back(file);
        (void)write_piece(t, 2, std::vector<uint8_t>(5000, 0));
        return t;
    }();
    return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TorrentItem& item = fuzz_torrent();
    TorrentRuntime runtime;
    runtime.save_dir = item.save_dir;
    runtime.files = item.files;
    runtime.piece_length = item.piece_length;
    runtime.total_bytes = item.total_bytes;
    runtime.pieces =
        PieceTable({PieceState::Pending, PieceState::CorruptedReset, PieceState::Verified},
                   item.piece_length, item.total_bytes);
    runtime.status = TorrentStatus::Downloading;

    if (size >= kHandshakeSize) {
        std::span<const uint8_t, kHandshakeSize> handshake(data, kHandshakeSize);
        (void)check_handshake(handshake, item.info_hash_bytes);
        (void)client_name_from_peer_id(std::span<const uint8_t, 20>(data + 48, 20));
    }
    MemoryStream stream(std::span<const uint8_t>(data, size));
    stream.discard_writes();
    const SessionPeer peer{"198.51.100.9:6881", "BitTorrent Peer"};
    (void)run_session_exchange(stream, item, runtime, peer, 0);

    // Whatever the input, no piece stays claimed and verified bytes match.
    uint64_t verified = 0;
    for (size_t i = 0; i < runtime.pieces.size(); ++i) {
        if (runtime.pieces[i] == PieceState::Downloading) __builtin_trap();
        if (i < 2 && runtime.pieces[i] == PieceState::Verified) verified += 20000;
    }
    if (runtime.downloaded_bytes != verified || runtime.peers.size() > 1) __builtin_trap();
    return 0;
}
