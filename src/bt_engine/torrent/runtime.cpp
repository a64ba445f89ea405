#include "bt_engine/torrent/runtime.hpp"

#include <algorithm>
#include <exception>

#include "bt_engine/torrent/task_settings.hpp"
#include "common/text.hpp"

namespace velmora {

std::shared_ptr<const TaskSettings> default_task_settings() {
    // Never destroyed: detached engine threads may hold it while the process exits.
    static const auto* settings =
        new std::shared_ptr<const TaskSettings>(std::make_shared<const TaskSettings>());
    return *settings;
}

RuntimeLock::RuntimeLock(TorrentRuntime& runtime)
    : runtime_(runtime), lock_(runtime.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {
    runtime.locks_taken.fetch_add(1, std::memory_order_relaxed);
}

RuntimeLock::~RuntimeLock() {
    // Leaving by an exception may have left the record half-updated: every
    // later user must skip it rather than trust it.
    if (std::uncaught_exceptions() > exceptions_at_entry_) runtime_.poisoned = true;
}

uint64_t piece_size(uint64_t piece_length, uint64_t total_bytes, uint64_t index) {
    uint64_t start = saturating_mul(index, piece_length);
    if (piece_length == 0 || start >= total_bytes) return 0;
    return std::min(piece_length, total_bytes - start);
}

void ChangeSignal::notify() {
    {
        std::lock_guard lock(mutex);
        ++serial;
    }
    changed.notify_all();
}

bool ChangeSignal::wait(uint64_t& seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return serial != seen; })) return false;
    seen = serial;
    return true;
}

void wake_worker(TorrentRuntime& runtime) {
    runtime.worker_wake = true;
    runtime.worker_wake_signal.notify_all();
}

void revoke_claims(TorrentRuntime& runtime) {
    wake_worker(runtime);
    ++runtime.run_epoch;
    std::replace(runtime.pieces.begin(), runtime.pieces.end(), PieceState::Downloading,
                 PieceState::Pending);
}

bool run_current(TorrentRuntime& runtime, uint64_t epoch, bool seeding_too) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || runtime.run_epoch != epoch || runtime.removed) return false;
    return runtime.status == TorrentStatus::Downloading ||
           (seeding_too && runtime.status == TorrentStatus::Seeding);
}

bool accepts_writes(const TorrentRuntime& runtime) {
    return !runtime.poisoned && !runtime.removed &&
           (runtime.status == TorrentStatus::Downloading ||
            runtime.status == TorrentStatus::Seeding);
}

std::vector<uint64_t> claim_pieces(TorrentRuntime& runtime, size_t count, uint64_t epoch) {
    std::vector<uint64_t> taken;
    RuntimeLock lock(runtime);
    if (!lock.ok() || runtime.status != TorrentStatus::Downloading || runtime.run_epoch != epoch ||
        runtime.awaiting_metadata) {
        return taken;
    }
    auto& pieces = runtime.pieces;
    auto start = std::find(pieces.begin(), pieces.end(), PieceState::HighPriority);
    if (start == pieces.end()) {
        start = std::find_if(pieces.begin(), pieces.end(), [](PieceState s) {
            return s == PieceState::Pending || s == PieceState::CorruptedReset;
        });
    }
    for (auto it = start; it != pieces.end() && taken.size() < count; ++it) {
        if (*it == PieceState::Downloading || *it == PieceState::Verified) break;
        *it = PieceState::Downloading;
        taken.push_back(uint64_t(it - pieces.begin()));
    }
    return taken;
}

void finish_piece(TorrentRuntime& runtime, uint64_t index, uint64_t piece_length,
                  PieceState new_state, const std::optional<PeerReport>& report, uint64_t epoch) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || index >= runtime.pieces.size()) return;
    PieceState& state = runtime.pieces[index];
    const bool held = runtime.run_epoch == epoch && state == PieceState::Downloading;
    if (state == PieceState::Verified) return;
    if (!held && new_state != PieceState::Verified) return;
    state = new_state;
    if (new_state == PieceState::Verified) {
        runtime.downloaded_bytes = saturating_add(runtime.downloaded_bytes, piece_length);
        runtime.window_down_bytes = saturating_add(runtime.window_down_bytes, piece_length);
        // Likely the last piece: the worker's pass decides, now rather than
        // at its next tick.
        if (runtime.downloaded_bytes >= runtime.total_bytes) wake_worker(runtime);
    }
    if (!report || !held) return;
    auto row = std::find_if(runtime.peers.begin(), runtime.peers.end(),
                            [&](const PeerEntry& p) { return p.endpoint == report->endpoint; });
    if (row != runtime.peers.end()) {
        row->down_speed_bps = report->speed_bps;
        if (new_state != PieceState::Verified && row->hash_fail_strikes < 255)
            ++row->hash_fail_strikes;
        return;
    }
    if (runtime.peers.size() >= kMaxPeerRows) return;
    PeerEntry entry;
    entry.endpoint = report->endpoint;
    entry.client_name = report->client_name;
    entry.country_code = "P2P";
    entry.encryption_label = report->encryption_label;
    entry.progress_ratio = 1.0f;
    entry.down_speed_bps = report->speed_bps;
    entry.up_speed_bps = 0;
    entry.hash_fail_strikes = 0;
    runtime.peers.push_back(std::move(entry));
}

void add_upload(TorrentRuntime& runtime, uint64_t bytes) {
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
    runtime.uploaded_bytes = saturating_add(runtime.uploaded_bytes, bytes);
    runtime.window_up_bytes = saturating_add(runtime.window_up_bytes, bytes);
}

void release_piece(TorrentRuntime& runtime, uint64_t index, uint64_t epoch) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || index >= runtime.pieces.size() || runtime.run_epoch != epoch) return;
    if (runtime.pieces[index] == PieceState::Downloading)
        runtime.pieces[index] = PieceState::Pending;
}

std::vector<uint64_t> pieces_in_flight(TorrentRuntime& runtime, size_t limit, uint64_t epoch) {
    std::vector<uint64_t> out;
    RuntimeLock lock(runtime);
    if (!lock.ok() || runtime.status != TorrentStatus::Downloading || runtime.run_epoch != epoch ||
        runtime.awaiting_metadata) {
        return out;
    }
    for (size_t i = 0; i < runtime.pieces.size() && out.size() < limit; ++i) {
        if (runtime.pieces[i] == PieceState::Downloading) out.push_back(i);
    }
    return out;
}

bool begin_piece_finish(TorrentRuntime& runtime, uint64_t index) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || index >= runtime.pieces.size() ||
        runtime.pieces[index] == PieceState::Verified)
        return false;
    auto& finishing = runtime.pieces_finishing;
    if (std::find(finishing.begin(), finishing.end(), index) != finishing.end()) return false;
    finishing.push_back(index);
    return true;
}

void end_piece_finish(TorrentRuntime& runtime, uint64_t index) {
    RuntimeLock lock(runtime);
    auto& finishing = runtime.pieces_finishing;
    finishing.erase(std::remove(finishing.begin(), finishing.end(), index), finishing.end());
}

std::shared_ptr<TorrentRuntime> make_runtime(const TorrentItem& item) {
    auto runtime = std::make_shared<TorrentRuntime>();
    runtime->save_dir = item.save_dir;
    runtime->layout = std::make_shared<const TorrentItem>(item);
    runtime->files = item.files;
    runtime->pieces = item.piece_states;
    runtime->piece_length = item.piece_length;
    runtime->total_bytes = item.total_bytes;
    runtime->downloaded_bytes = item.downloaded_bytes;
    runtime->uploaded_bytes = item.uploaded_bytes;
    runtime->info_hash = item.info_hash_bytes;
    runtime->info_hash_v2 = truncated_v2_info_hash(item);
    runtime->banned_peers = item.banned_peers;
    runtime->status = item.status;
    runtime->awaiting_metadata = awaiting_metadata(item);
    runtime->speed_window_start = SteadyClock::now();
    return runtime;
}

void queue_peer_candidates(TorrentRuntime& runtime, const std::vector<SocketAddress>& peers,
                           const std::optional<SocketAddress>& self_address) {
    auto& queue = runtime.peer_candidates;
    const auto& banned = runtime.banned_peers;
    for (const SocketAddress& peer : peers) {
        if (queue.size() >= kMaxPeerCandidates) break;
        if (self_address && peer == *self_address) continue;
        if (std::find(banned.begin(), banned.end(), peer.ip_text()) != banned.end()) continue;
        if (std::find(queue.begin(), queue.end(), peer) != queue.end()) continue;
        queue.push_back(peer);
    }
}

}  // namespace velmora
