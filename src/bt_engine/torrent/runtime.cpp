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
    changed();
}

RuntimeLock::RuntimeLock(TorrentRuntime& runtime, Reading)
    : runtime_(runtime), lock_(runtime.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

RuntimeLock::~RuntimeLock() {
    // Leaving by an exception may have left the record half-updated: every
    // later user must skip it rather than trust it.
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
        runtime_.poisoned = true;
        changed();
    }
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
    if (runtime.worker_wake_hook) runtime.worker_wake_hook();
}

void revoke_claims(TorrentRuntime& runtime) {
    wake_worker(runtime);
    ++runtime.run_epoch;
    runtime.pieces.revoke_all();
    // The sessions that would send these haves end with the epoch.
    runtime.verified_log.clear();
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

namespace {

bool claims_allowed(const TorrentRuntime& runtime, uint64_t epoch) {
    return runtime.status == TorrentStatus::Downloading && runtime.run_epoch == epoch &&
           !runtime.awaiting_metadata;
}

}  // namespace

std::vector<uint64_t> claim_pieces(TorrentRuntime& runtime, size_t count, uint64_t epoch,
                                   PartialPiece* kept) {
    std::vector<uint64_t> taken;
    RuntimeLock lock(runtime);
    if (!lock.ok() || !claims_allowed(runtime, epoch)) return taken;
    for (uint64_t index : runtime.pieces.pick_run(count)) {
        if (!runtime.pieces.claim(index, kept)) break;
        taken.push_back(index);
    }
    return taken;
}

std::optional<uint64_t> claim_piece_from(TorrentRuntime& runtime, const PieceSet& remote,
                                         std::mt19937_64& rng, uint64_t epoch, PartialPiece& kept) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || !claims_allowed(runtime, epoch)) return std::nullopt;
    // The process's bound counts what every torrent holds; this one's
    // share is brought up to date first.
    runtime.piece_memory.report(runtime.pieces.unfinished_bytes());
    auto index =
        runtime.pieces.pick(remote, rng, runtime.piece_memory.allowance(kMaxUnfinishedBytes));
    if (!index || !runtime.pieces.claim(*index, &kept)) return std::nullopt;
    runtime.piece_memory.report(runtime.pieces.unfinished_bytes());
    return index;
}

bool wanted_pieces_complete(const TorrentRuntime& runtime) {
    const PieceTable& pieces = runtime.pieces;
    if (pieces.empty()) return false;
    // Every piece counts, even one the record's sizes leave empty; only
    // those that lie in skipped files alone are not needed.
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != PieceState::Verified && pieces.want(i) != PieceWant::Skip) return false;
    }
    return true;
}

void load_piece_states(TorrentRuntime& runtime, std::vector<PieceState> states) {
    if (states.size() == runtime.pieces.size()) {
        runtime.pieces.replace_states(std::move(states));
        return;
    }
    runtime.pieces = PieceTable(std::move(states), runtime.piece_length, runtime.total_bytes);
    runtime.pieces.set_file_priorities(runtime.files);
}

void apply_file_priorities(TorrentRuntime& runtime, const std::vector<TorrentFileEntry>& files) {
    bool same = files.size() == runtime.files.size();
    for (size_t i = 0; same && i < files.size(); ++i)
        same = files[i].priority == runtime.files[i].priority;
    if (same) return;
    for (size_t i = 0; i < files.size() && i < runtime.files.size(); ++i)
        runtime.files[i].priority = files[i].priority;
    runtime.pieces.set_file_priorities(runtime.files);
    if (runtime.status == TorrentStatus::Seeding && !runtime.pieces.empty() &&
        !wanted_pieces_complete(runtime)) {
        runtime.status = TorrentStatus::Downloading;
        wake_worker(runtime);
    }
}

void finish_piece(TorrentRuntime& runtime, uint64_t index, uint64_t piece_length,
                  PieceState new_state, const std::optional<PeerReport>& report, uint64_t epoch) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || index >= runtime.pieces.size()) return;
    const PieceState state = runtime.pieces[index];
    const bool held = runtime.run_epoch == epoch && state == PieceState::Downloading;
    if (state == PieceState::Verified) return;
    if (!held && new_state != PieceState::Verified) return;
    switch (new_state) {
        case PieceState::Verified:
            runtime.pieces.verify(index);
            break;
        case PieceState::CorruptedReset:
            runtime.pieces.fail(index);
            break;
        default:
            runtime.pieces.release(index);
            break;
    }
    if (new_state == PieceState::Verified) {
        runtime.downloaded_bytes = saturating_add(runtime.downloaded_bytes, piece_length);
        runtime.window_down_bytes = saturating_add(runtime.window_down_bytes, piece_length);
        if (index <= UINT32_MAX) runtime.verified_log.push_back(static_cast<uint32_t>(index));
        // Likely the last piece: the worker's pass decides, now rather than
        // at its next tick.
        if (runtime.downloaded_bytes >= runtime.total_bytes || wanted_pieces_complete(runtime))
            wake_worker(runtime);
    }
    if (!report || !held) return;
    auto row = std::find_if(runtime.peers.begin(), runtime.peers.end(),
                            [&](const PeerEntry& p) { return p.endpoint == report->endpoint; });
    if (row != runtime.peers.end()) {
        if (!report->session_row) row->down_speed_bps = report->speed_bps;
        if (new_state != PieceState::Verified && row->hash_fail_strikes < 255)
            ++row->hash_fail_strikes;
        return;
    }
    if (report->session_row || runtime.peers.size() >= kMaxPeerRows) return;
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

void release_piece(TorrentRuntime& runtime, uint64_t index, uint64_t epoch, PartialPiece kept) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || index >= runtime.pieces.size() || runtime.run_epoch != epoch) return;
    runtime.pieces.release(index, std::move(kept));
}

std::vector<uint64_t> pieces_in_flight(TorrentRuntime& runtime, size_t limit, uint64_t epoch,
                                       const PieceSet* remote) {
    std::vector<uint64_t> out;
    RuntimeLock lock(runtime);
    if (!lock.ok() || !claims_allowed(runtime, epoch)) return out;
    const auto& states = runtime.pieces.states();
    for (size_t i = 0; i < states.size() && out.size() < limit; ++i) {
        if (states[i] == PieceState::Downloading && (remote == nullptr || remote->test(i)))
            out.push_back(i);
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
    runtime->pieces = PieceTable(item.piece_states, item.piece_length, item.total_bytes);
    runtime->pieces.set_file_priorities(item.files);
    runtime->piece_length = item.piece_length;
    runtime->total_bytes = item.total_bytes;
    runtime->downloaded_bytes = item.downloaded_bytes;
    runtime->uploaded_bytes = item.uploaded_bytes;
    runtime->info_hash = item.info_hash_bytes;
    runtime->info_hash_v2 = truncated_v2_info_hash(item);
    runtime->banned_peers = item.banned_peers;
    runtime->candidates.set_banned(item.banned_peers);
    runtime->status = item.status;
    runtime->awaiting_metadata = awaiting_metadata(item);
    runtime->speed_window_start = SteadyClock::now();
    return runtime;
}

void queue_peer_candidates(TorrentRuntime& runtime, const std::vector<SocketAddress>& peers,
                           const std::optional<SocketAddress>& self_address) {
    const auto now = SteadyClock::now();
    const auto& banned = runtime.banned_peers;
    bool added = false;
    for (const SocketAddress& peer : peers) {
        const bool known = runtime.candidates.contains(peer);
        if (!known && runtime.candidates.size() >= CandidateList::kMaxCandidates) break;
        if (self_address && peer == *self_address) continue;
        if (std::find(banned.begin(), banned.end(), peer.ip_text()) != banned.end()) continue;
        if (runtime.candidates.add(peer, now) && !known) added = true;
    }
    // The worker starts peer tasks for them at once rather than at its next pass.
    if (added) wake_worker(runtime);
}

bool outgoing_sessions_allowed(const TorrentRuntime& runtime, uint64_t epoch) {
    return runtime.run_epoch == epoch && !runtime.removed &&
           (runtime.status == TorrentStatus::Downloading ||
            runtime.status == TorrentStatus::Seeding);
}

bool open_connection(TorrentRuntime& runtime) {
    if (runtime.connections >= kMaxTorrentConnections) return false;
    if (runtime.connection_limits && !runtime.connection_limits->try_open()) return false;
    ++runtime.connections;
    return true;
}

void close_connection(TorrentRuntime& runtime) {
    if (runtime.connections == 0) return;
    --runtime.connections;
    if (runtime.connection_limits) runtime.connection_limits->close();
}

bool add_remote_peer_id(TorrentRuntime& runtime, const PeerId& id) {
    auto& ids = runtime.remote_peer_ids;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
}

void remove_remote_peer_id(TorrentRuntime& runtime, const PeerId& id) {
    auto& ids = runtime.remote_peer_ids;
    if (auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) ids.erase(it);
}

}  // namespace velmora
