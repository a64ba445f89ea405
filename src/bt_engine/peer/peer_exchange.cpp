#include "bt_engine/peer/peer_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "bt_engine/peer/pex_session.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/wire/extension_wire.hpp"
#include "common/text.hpp"

namespace velmora {

namespace exchange_detail {

using Clock = SteadyClock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = kExchangeReadChunk;
// Answers are read from disk only while less than this waits to be sent.
constexpr size_t kOutputHighWater = 256 * 1024;
// Unparsed input kept at most: one whole message and one read.
constexpr size_t kMaxBufferedInput = 4 + kMaxMessageLength + kReadChunk;
// Piece buffers one session holds beyond its first two pieces.
constexpr uint64_t kMaxHeldBytes = 12ull * 1024 * 1024;
constexpr size_t kMaxEndgamePieces = 4;
// Seconds of transfer at the measured rate the request queue covers.
constexpr double kQueueSeconds = 3.0;
constexpr auto kRateWindow = std::chrono::milliseconds(250);
// Pause between claim attempts after one found nothing.
constexpr auto kClaimRetry = milliseconds(500);
// A downloading session whose remote holds nothing we want and wants
// nothing of us ends this long after its last useful exchange.
constexpr auto kUninterestingGrace = milliseconds(3000);

struct Range {
    uint32_t begin = 0;
    uint32_t length = 0;
};

struct HeldPiece {
    uint64_t index = 0;
    uint64_t length = 0;
    std::vector<uint8_t> data;
    std::deque<Range> unrequested;
    uint64_t received = 0;
    // Bytes received of each 16 KiB block: whole blocks are kept by the
    // torrent when the session lets the piece go.
    std::vector<uint32_t> block_bytes;
    Clock::time_point started{};
    bool endgame = false;  // a copy of a piece another session holds
};

struct Outstanding {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
};

uint64_t speed_from_seconds(uint64_t bytes, double seconds) {
    const double speed = static_cast<double>(bytes) / std::max(seconds, 0.05);
    if (!(speed > 0.0)) return 0;
    if (speed >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(speed);
}

// The runtime's bucket for one direction; null when nothing is capped.
TokenBucket* bucket_of(TorrentRuntime& runtime, bool download);

class Exchange {
  public:
    Exchange(TorrentRuntime& runtime, const ExchangeSetup& setup, DiskJobs& disk)
        : runtime_(runtime),
          setup_(setup),
          limits_(setup.limits),
          disk_(disk),
          metadata_peer_{next_metadata_session(), setup.peer.endpoint},
          download_place_(bucket_of(runtime, true)),
          upload_place_(bucket_of(runtime, false)),
          binding_generation_(runtime.binding ? runtime.binding->generation() : 0) {}

    using End = std::optional<SessionResult>;

    // The entry points of PeerExchange; each catches running out of memory.
    void start(Clock::time_point now);
    void on_bytes(std::span<const uint8_t> bytes, Clock::time_point now);
    void on_closed(Clock::time_point now);
    void on_time(Clock::time_point now);
    void on_write_failed();
    void consume_output(size_t n, Clock::time_point now);
    void abandon();
    std::vector<DiskRequest> take_disk_requests() { return std::exchange(disk_requests_, {}); }
    void on_disk_answer(DiskAnswer answer, Clock::time_point now);
    std::span<const uint8_t> pending_output() const {
        return std::span(output_).subspan(output_sent_);
    }
    bool wants_read() const;
    Clock::time_point next_deadline() const { return deadline_; }
    const End& end() const { return end_; }

  private:
    template <typename Step>
    void guarded(Step&& step);
    End step(Clock::time_point now);
    void finish(SessionResult end);
    void settle(Clock::time_point now, bool renew);
    End closed_and_done();

    bool outgoing() const { return setup_.role == ExchangeRole::Outgoing; }

    End poll_runtime(Clock::time_point now);
    End check_deadlines(Clock::time_point now);
    End parse_input(Clock::time_point now);
    End handle_message(uint8_t id, std::span<const uint8_t> payload, Clock::time_point now);
    void start_pieces();
    void end_pieces();
    End on_bitfield(std::span<const uint8_t> payload);
    End on_have(std::span<const uint8_t> payload);
    void update_interest();
    void send_haves();
    void exchange_choke_record();
    void update_row(Clock::time_point now);
    void end_row();
    bool banned() const;
    void on_request(std::span<const uint8_t> payload, Clock::time_point now);
    void on_cancel(std::span<const uint8_t> payload);
    End on_piece(std::span<const uint8_t> payload, Clock::time_point now);
    void on_choke(Clock::time_point now);
    End fill_requests(Clock::time_point now);
    End take_new_piece(Clock::time_point now, bool& took);
    End complete_piece(size_t held_index, Clock::time_point now);
    End after_check(PieceCheck check);
    void send_read_answers();
    void drop_piece(size_t held_index, bool send_cancels);
    void release_claims();
    static PartialPiece kept_blocks(HeldPiece& piece);
    void queue_answers();
    void append_output(std::span<const uint8_t> bytes);
    size_t target_queue() const;
    void note_received(uint64_t bytes, Clock::time_point now);
    void send_extension_handshake();
    End on_extended(std::span<const uint8_t> payload, Clock::time_point now);
    End on_metadata_message(std::span<const uint8_t> payload, Clock::time_point now);
    void answer_metadata_request(uint32_t piece);
    void fill_metadata_request(Clock::time_point now);
    void end_metadata_fetch();
    void hold_listen_address(uint16_t port);
    void end_listen_address(const SessionResult& end);
    milliseconds token_wait(milliseconds longest);

    TorrentRuntime& runtime_;
    const ExchangeSetup setup_;
    const ExchangeLimits limits_;
    DiskJobs& disk_;
    End end_;
    bool started_ = false;
    // When the driver next calls on_time at the latest.
    Clock::time_point deadline_{};

    std::vector<uint8_t> input_;
    size_t input_used_ = 0;
    bool input_closed_ = false;

    std::vector<uint8_t> output_;
    size_t output_sent_ = 0;
    uint64_t output_total_ = 0;                          // bytes ever appended
    uint64_t output_flushed_ = 0;                        // bytes ever written
    std::deque<std::pair<uint64_t, uint64_t>> uploads_;  // (end of answer in output, block bytes)
    Clock::time_point output_stalled_since_{};

    std::deque<BlockRequest> pending_;  // requests to answer, in order
    // Asynchronous disk: the work asked and not yet taken by the driver,
    // the answers being read (sent in order once each block is in), and the
    // pieces being checked.
    struct Reading {
        uint64_t id = 0;
        BlockRequest request;
        std::optional<std::vector<uint8_t>> block;
        bool done = false;  // answered (block empty: the read failed)
        bool cancelled = false;
    };
    std::vector<DiskRequest> disk_requests_;
    std::deque<Reading> reading_;
    uint64_t reading_bytes_ = 0;
    uint64_t next_disk_id_ = 1;
    // Pieces of ours being checked: input waits meanwhile, as it does while
    // an inline check runs, so what follows sees the piece settled.
    size_t checks_in_flight_ = 0;
    Clock::time_point last_valid_request_{};

    // Downloading (outgoing only).
    bool downloading_ = false;  // the torrent is Downloading
    bool choked_ = true;
    Clock::time_point choked_since_{};
    // A deque: adding a piece never relocates the others (HeldPiece's move
    // may throw, so a growing vector would copy every held piece's bytes).
    std::deque<HeldPiece> held_;
    std::deque<Outstanding> outstanding_;
    std::vector<uint64_t> endgame_seen_;  // pieces already fetched as copies
    Clock::time_point last_progress_{};
    Clock::time_point last_useful_{};
    Clock::time_point next_claim_{};
    Clock::time_point next_poll_{};
    uint64_t rate_bytes_ = 0;
    Clock::time_point rate_start_{};
    double rate_bps_ = 0.0;

    // What the remote holds, counted in the table's availability while the
    // session runs (the table keeps a copy, under the session's number, with
    // how many of those pieces we still want). While the task awaits its
    // metadata the piece count is unknown: bitfield and have are not read
    // then.
    PieceSet remote_has_;
    bool pieces_known_ = false;
    bool counted_ = false;
    bool am_interested_ = false;
    bool remote_interested_ = false;
    // Entries of the runtime's verified_log already announced (our bitfield
    // covered the ones before).
    size_t have_cursor_ = 0;
    std::mt19937_64 rng_{std::random_device{}()};
    // Upload slots: our record in the runtime, whether we choke the remote
    // (its requests are dropped then), and what it published since.
    std::optional<uint64_t> choke_record_;
    bool am_choking_ = true;
    uint64_t unpublished_received_ = 0;
    uint64_t unpublished_sent_ = 0;
    Clock::time_point last_block_{};
    // The peer row: whether it is listed, the block bytes each way so far
    // and the window its speeds come from.
    bool row_listed_ = false;
    uint64_t row_received_ = 0;
    uint64_t row_sent_ = 0;
    RowSpeeds row_speeds_;

    // Extension protocol and metadata.
    const MetadataPeer metadata_peer_;
    uint8_t remote_ut_metadata_ = 0;  // 0: the remote offers no ut_metadata
    bool metadata_source_ = false;    // the fetch accepted the remote's size
    bool metadata_declined_ = false;  // rejected or let a request expire: not asked again
    std::optional<uint32_t> metadata_asked_;
    Clock::time_point metadata_deadline_{};
    PexSession pex_;
    // An incoming peer's listen address (its extension handshake's `p`),
    // held in the torrent's candidates while this session runs; the first
    // port named is the only one taken.
    bool listen_port_taken_ = false;
    std::optional<SocketAddress> listen_address_;
    Clock::time_point last_look_{};  // the time of the last step

    // The speed caps: this session's places in the buckets' lines. While
    // one held a request or an answer back on the last pass, the loop looks
    // again when its turn is due instead of after status_poll.
    BucketPlace download_place_;
    BucketPlace upload_place_;
    // The binding's generation when the session began.
    uint64_t binding_generation_ = 0;
    bool download_waiting_ = false;
    bool upload_waiting_ = false;
};

TokenBucket* bucket_of(TorrentRuntime& runtime, bool download) {
    RateLimits* limits = runtime.rate_limits.get();
    if (limits == nullptr) return nullptr;
    return download ? &limits->download : &limits->upload;
}

// How long the loop may wait before a held-back request or answer can go.
milliseconds Exchange::token_wait(milliseconds longest) {
    auto wait = Clock::duration(longest);
    if (download_waiting_) wait = std::min(wait, download_place_.wait_time());
    if (upload_waiting_) wait = std::min(wait, upload_place_.wait_time());
    return std::clamp(std::chrono::ceil<milliseconds>(wait), milliseconds(1), longest);
}

size_t Exchange::target_queue() const {
    const double blocks = rate_bps_ * kQueueSeconds / static_cast<double>(kBlockSize);
    if (!(blocks > static_cast<double>(kMinRequestQueue))) return kMinRequestQueue;
    return std::min(kMaxRequestQueue, static_cast<size_t>(blocks));
}

void Exchange::note_received(uint64_t bytes, Clock::time_point now) {
    rate_bytes_ += bytes;
    const auto elapsed = now - rate_start_;
    if (elapsed >= kRateWindow) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double sample = static_cast<double>(rate_bytes_) / seconds;
        rate_bps_ = rate_bps_ <= 0.0 ? sample : (rate_bps_ + sample) / 2.0;
        rate_bytes_ = 0;
        rate_start_ = now;
    }
}

void Exchange::append_output(std::span<const uint8_t> bytes) {
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    }
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    output_total_ += bytes.size();
}

// Counts what the driver wrote: the upload of every answer sent whole.
void Exchange::consume_output(size_t n, Clock::time_point now) {
    n = std::min(n, output_.size() - output_sent_);
    if (n > 0) output_stalled_since_ = now;
    output_sent_ += n;
    output_flushed_ += n;
    uint64_t uploaded = 0;
    while (!uploads_.empty() && uploads_.front().first <= output_flushed_) {
        uploaded += uploads_.front().second;
        uploads_.pop_front();
    }
    if (uploaded > 0) {
        add_upload(runtime_, uploaded);
        unpublished_sent_ += uploaded;
        row_sent_ += uploaded;
    }
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    } else if (output_sent_ > kOutputHighWater) {
        output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(output_sent_));
        output_sent_ = 0;
    }
    // After the end the last write only counts what went.
    guarded([&]() -> End {
        // Answer while the stream takes everything: each round reads at most
        // kOutputHighWater from disk, and the queue holds a bounded number.
        if (output_sent_ == output_.size() && !pending_.empty() && !upload_waiting_)
            queue_answers();
        if (output_sent_ == output_.size()) output_stalled_since_ = now;
        if (End end = closed_and_done()) return end;
        settle(now, false);
        return std::nullopt;
    });
}

// Reads answers for the pending requests from disk, in order, while the
// output is not backed up. A request whose piece is no longer Verified, or
// whose read fails, gets no answer.
void Exchange::queue_answers() {
    upload_waiting_ = false;
    while (!pending_.empty() && output_.size() - output_sent_ + reading_bytes_ < kOutputHighWater) {
        const BlockRequest request = pending_.front();
        {
            RuntimeLock lock(runtime_);
            if (!lock.ok() || request.index >= runtime_.pieces.size() ||
                runtime_.pieces[request.index] != PieceState::Verified) {
                pending_.pop_front();
                continue;
            }
        }
        // The upload cap: the request waits in the queue (which keeps the
        // remote unread once it is full) until tokens for the block are due.
        if (!upload_place_.try_take(request.length)) {
            upload_waiting_ = true;
            break;
        }
        pending_.pop_front();
        if (setup_.asynchronous_disk) {
            // Its answer waits in reading_ until its block is read.
            const uint64_t id = next_disk_id_++;
            disk_requests_.push_back(
                DiskRequest{id, false, request.index, request.begin, request.length, {}, {}});
            reading_.push_back(Reading{id, request, std::nullopt, false, false});
            reading_bytes_ += request.length;
            continue;
        }
        auto block = disk_.read_block(setup_.served, request.index, request.begin, request.length);
        if (!block) {
            upload_place_.give_back(request.length);
            continue;
        }
        append_output(build_piece(request.index, request.begin, *block));
        uploads_.emplace_back(output_total_, request.length);
    }
}

// The answers read from disk, in the order asked, as far as the first still
// being read.
void Exchange::send_read_answers() {
    while (!reading_.empty() && reading_.front().done) {
        Reading& answer = reading_.front();
        reading_bytes_ -= answer.request.length;
        if (answer.block && !answer.cancelled) {
            append_output(build_piece(answer.request.index, answer.request.begin, *answer.block));
            uploads_.emplace_back(output_total_, answer.request.length);
        } else {
            upload_place_.give_back(answer.request.length);
        }
        reading_.pop_front();
    }
}

void Exchange::on_disk_answer(DiskAnswer answer, Clock::time_point now) {
    guarded([&]() -> End {
        if (answer.check) {
            if (checks_in_flight_ > 0) --checks_in_flight_;
            if (End end = after_check(answer.outcome)) return end;
        } else {
            auto it = std::find_if(reading_.begin(), reading_.end(),
                                   [&](const Reading& r) { return r.id == answer.id; });
            if (it != reading_.end()) {
                it->done = true;
                if (answer.block && *answer.block) it->block = std::move(**answer.block);
            }
            send_read_answers();
        }
        return step(now);
    });
}

void Exchange::on_request(std::span<const uint8_t> payload, Clock::time_point now) {
    auto request = parse_request(payload);
    // A choked peer's requests get no answer, as the protocol says.
    if (!request || am_choking_) return;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok() || request->index >= runtime_.pieces.size() ||
            runtime_.pieces[request->index] != PieceState::Verified) {
            return;
        }
    }
    const uint64_t piece_bytes =
        piece_length_at(setup_.served.piece_length, setup_.served.total_bytes, request->index);
    if (piece_bytes == 0 || !block_fits(request->begin, request->length, piece_bytes)) return;
    pending_.push_back(*request);
    last_valid_request_ = now;
    last_useful_ = now;
}

void Exchange::on_cancel(std::span<const uint8_t> payload) {
    auto cancel = parse_request(payload);
    if (!cancel) return;
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const BlockRequest& r) {
        return r.index == cancel->index && r.begin == cancel->begin && r.length == cancel->length;
    });
    if (it != pending_.end()) {
        pending_.erase(it);
        return;
    }
    for (Reading& r : reading_)
        if (r.request.index == cancel->index && r.request.begin == cancel->begin &&
            r.request.length == cancel->length)
            r.cancelled = true;
}

// ---- What each side holds ----

// Joins the torrent's availability and greets the remote: our bitfield
// (after the extension handshake, unless the task awaits its metadata or
// holds no piece yet), then an unchoke: every peer is served.
void Exchange::start_pieces() {
    std::vector<uint8_t> bitfield;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return;
        pieces_known_ = !runtime_.awaiting_metadata;
        remote_has_ = PieceSet(runtime_.pieces.size());
        have_cursor_ = runtime_.verified_log.size();
        if (pieces_known_ && runtime_.pieces.verified_count() > 0)
            bitfield = build_bitfield(runtime_.pieces.states());
        // The session's number names its choke record and its place in the
        // piece table.
        choke_record_ = runtime_.next_choke_record++;
        runtime_.pieces.add_peer(*choke_record_, remote_has_);
        counted_ = true;
        runtime_.choke_records[*choke_record_] = ChokeRecord{};
        PeerEntry row;
        row.endpoint = setup_.peer.endpoint;
        row.client_name = setup_.peer.client_name;
        row.country_code = "P2P";
        row.encryption_label = std::string(setup_.peer.encrypted ? kLabelMse : kLabelSwarm);
        runtime_.peers.push_back(std::move(row));
        row_listed_ = true;
    }
    append_output(bitfield);
    // Unchoked until the torrent's choker decides otherwise.
    exchange_choke_record();
}

// The row's speeds from the window and what the remote holds. Caller holds
// the runtime lock.
void Exchange::update_row(Clock::time_point now) {
    if (!row_listed_) return;
    row_speeds_.sample(now, row_received_, row_sent_);
    auto row = std::find_if(runtime_.peers.begin(), runtime_.peers.end(),
                            [&](const PeerEntry& p) { return p.endpoint == setup_.peer.endpoint; });
    if (row == runtime_.peers.end()) return;
    row->down_speed_bps = row_speeds_.down_bps();
    row->up_speed_bps = row_speeds_.up_bps();
    if (pieces_known_ && remote_has_.size() > 0) {
        row->progress_ratio =
            static_cast<float>(remote_has_.count()) / static_cast<float>(remote_has_.size());
    }
}

void Exchange::end_row() {
    if (!row_listed_) return;
    row_listed_ = false;
    RuntimeLock lock(runtime_);
    if (!lock.ok()) return;
    auto& rows = runtime_.peers;
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const PeerEntry& p) { return p.endpoint == setup_.peer.endpoint; });
    if (row != rows.end()) rows.erase(row);
}

// Caller holds the runtime lock.
bool Exchange::banned() const {
    const std::string& ip = setup_.peer.ip;
    const auto& bans = runtime_.banned_peers;
    return !ip.empty() && std::find(bans.begin(), bans.end(), ip) != bans.end();
}

void Exchange::end_pieces() {
    if (!counted_) return;
    counted_ = false;
    RuntimeLock lock(runtime_);
    if (!lock.ok()) return;
    runtime_.pieces.remove_peer(*choke_record_);
    runtime_.choke_records.erase(*choke_record_);
}

// Publishes this session's counters for the choker and follows its last
// decision: choke (the requests waiting for an answer are dropped) or unchoke.
void Exchange::exchange_choke_record() {
    if (!choke_record_) return;
    bool unchoke = true;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return;
        auto it = runtime_.choke_records.find(*choke_record_);
        if (it == runtime_.choke_records.end()) return;
        ChokeRecord& record = it->second;
        record.remote_interested = remote_interested_;
        record.unchoked_us = !choked_;
        record.we_are_asking = !outstanding_.empty();
        record.received_bytes = saturating_add(record.received_bytes, unpublished_received_);
        record.sent_bytes = saturating_add(record.sent_bytes, unpublished_sent_);
        record.last_block = last_block_;
        unchoke = record.unchoke.value_or(true);
    }
    unpublished_received_ = 0;
    unpublished_sent_ = 0;
    if (unchoke == !am_choking_) return;
    am_choking_ = !unchoke;
    if (am_choking_) pending_.clear();
    append_output(am_choking_ ? build_choke() : build_unchoke());
}

Exchange::End Exchange::on_bitfield(std::span<const uint8_t> payload) {
    if (!pieces_known_) return std::nullopt;
    auto held = parse_bitfield(payload, remote_has_.size());
    // A protocol error, not bad data: the session ends, no strike.
    if (!held) return SessionResult(SessionEnd::ProtocolError);
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return SessionResult(SessionEnd::TorrentStopped);
        remote_has_ = std::move(*held);
        if (counted_) runtime_.pieces.add_peer(*choke_record_, remote_has_);
    }
    next_claim_ = {};
    update_interest();
    return std::nullopt;
}

Exchange::End Exchange::on_have(std::span<const uint8_t> payload) {
    if (!pieces_known_) return std::nullopt;
    auto index = parse_have(payload, remote_has_.size());
    if (!index) return SessionResult(SessionEnd::ProtocolError);
    if (!remote_has_.set(*index)) return std::nullopt;
    bool wanted = false;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return SessionResult(SessionEnd::TorrentStopped);
        wanted = counted_ && runtime_.pieces.add_have(*choke_record_, *index) && outgoing() &&
                 runtime_.status == TorrentStatus::Downloading;
    }
    if (wanted) {
        next_claim_ = {};  // something new to fetch: no wait for the next retry
        if (!am_interested_) {
            am_interested_ = true;
            append_output(build_interested());
        }
    }
    return std::nullopt;
}

// Interested while the remote holds a piece we still want.
void Exchange::update_interest() {
    if (!outgoing() || !pieces_known_) return;
    bool wants = false;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return;
        // A count the table keeps: no scan at every poll.
        wants = counted_ && runtime_.status == TorrentStatus::Downloading &&
                runtime_.pieces.wants_any_of(*choke_record_);
    }
    if (wants == am_interested_) return;
    am_interested_ = wants;
    append_output(wants ? build_interested() : build_not_interested());
}

// `have` for every piece verified since the last look that the remote lacks.
void Exchange::send_haves() {
    std::vector<uint32_t> fresh;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return;
        const auto& log = runtime_.verified_log;
        // A pause or recheck clears the log; this session ends with it.
        if (have_cursor_ > log.size()) have_cursor_ = log.size();
        fresh.assign(log.begin() + static_cast<ptrdiff_t>(have_cursor_), log.end());
        have_cursor_ = log.size();
    }
    for (uint32_t index : fresh) {
        if (!remote_has_.test(index)) append_output(build_have(index));
    }
}

void Exchange::on_choke(Clock::time_point now) {
    if (!choked_) choked_since_ = now;
    choked_ = true;
    // Outstanding requests are not answered after a choke: ask again after
    // the unchoke (their tokens are paid again then).
    while (!outstanding_.empty()) {
        const Outstanding o = outstanding_.back();
        outstanding_.pop_back();
        download_place_.give_back(o.length);
        auto piece = std::find_if(held_.begin(), held_.end(),
                                  [&](const HeldPiece& h) { return h.index == o.index; });
        if (piece != held_.end()) piece->unrequested.push_front(Range{o.begin, o.length});
    }
}

Exchange::End Exchange::on_piece(std::span<const uint8_t> payload, Clock::time_point now) {
    auto block = parse_piece(payload);
    // An empty block would make no progress.
    if (!block || block->block.empty()) return std::nullopt;
    auto asked = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Outstanding& o) {
        return o.index == block->index && o.begin == block->begin;
    });
    if (asked == outstanding_.end()) return std::nullopt;  // late, cancelled or never asked
    auto piece = std::find_if(held_.begin(), held_.end(),
                              [&](const HeldPiece& h) { return h.index == block->index; });
    if (piece == held_.end() || !block_fits(block->begin, block->block.size(), piece->length))
        return std::nullopt;
    const Outstanding request = *asked;
    outstanding_.erase(asked);
    std::memcpy(piece->data.data() + block->begin, block->block.data(), block->block.size());
    const uint64_t covered = std::min<uint64_t>(block->block.size(), request.length);
    piece->received += covered;
    if (const size_t b = request.begin / kBlockSize; b < piece->block_bytes.size())
        piece->block_bytes[b] += static_cast<uint32_t>(covered);
    if (covered < request.length) {
        // A shorter block than asked: the rest is asked again.
        piece->unrequested.push_front(Range{static_cast<uint32_t>(request.begin + covered),
                                            static_cast<uint32_t>(request.length - covered)});
    }
    last_progress_ = now;
    last_useful_ = now;
    last_block_ = now;
    unpublished_received_ += covered;
    row_received_ += covered;
    note_received(block->block.size(), now);
    if (piece->received >= piece->length && piece->unrequested.empty()) {
        return complete_piece(static_cast<size_t>(piece - held_.begin()), now);
    }
    return std::nullopt;
}

void Exchange::drop_piece(size_t held_index, bool send_cancels) {
    const uint64_t index = held_[held_index].index;
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
        if (it->index == index) {
            if (send_cancels) append_output(build_cancel(it->index, it->begin, it->length));
            it = outstanding_.erase(it);
        } else {
            ++it;
        }
    }
    held_.erase(held_.begin() + static_cast<ptrdiff_t>(held_index));
}

PartialPiece Exchange::kept_blocks(HeldPiece& piece) {
    PartialPiece kept;
    kept.received.assign(piece.block_bytes.size(), false);
    for (size_t b = 0; b < piece.block_bytes.size(); ++b) {
        const uint64_t begin = uint64_t{b} * kBlockSize;
        const uint64_t length = std::min<uint64_t>(kBlockSize, piece.length - begin);
        if (piece.block_bytes[b] >= length) {
            kept.received[b] = true;
            kept.received_bytes += length;
        }
    }
    if (kept.received_bytes > 0) kept.data = std::move(piece.data);
    return kept;
}

void Exchange::release_claims() {
    for (HeldPiece& piece : held_) {
        // What arrived stays with the torrent: the next claim of the piece
        // asks only for the missing blocks.
        if (!piece.endgame) release_piece(runtime_, piece.index, setup_.epoch, kept_blocks(piece));
    }
    held_.clear();
    outstanding_.clear();
}

Exchange::End Exchange::complete_piece(size_t held_index, Clock::time_point now) {
    HeldPiece piece = std::move(held_[held_index]);
    drop_piece(held_index, true);
    // Another copy was finished first (end game), or is being finished.
    if (!begin_piece_finish(runtime_, piece.index)) return std::nullopt;
    // With many pieces in flight a piece's own time counts the queue ahead
    // of it: the session's measured rate, once there is one, is the speed.
    const double seconds = std::chrono::duration<double>(now - piece.started).count();
    const uint64_t speed = rate_bps_ > 0.0
                               ? speed_from_seconds(static_cast<uint64_t>(rate_bps_), 1.0)
                               : speed_from_seconds(piece.length, seconds);
    // The piece's bookkeeping once checked; on the disk's thread when the
    // disk is asynchronous, so it holds copies of what it needs.
    auto settle = [&runtime = runtime_, index = piece.index, length = piece.length,
                   endgame = piece.endgame, peer = setup_.peer, epoch = setup_.epoch,
                   speed](PieceCheck check) {
        if (check == PieceCheck::TaskStopped) {
            // Good bytes for a task paused or removed meanwhile: nothing
            // written, and the pause has taken the claim back.
        } else if (check != PieceCheck::Written) {
            if (!endgame) {
                finish_piece(runtime, index, length, PieceState::CorruptedReset,
                             PeerReport{peer.endpoint, peer.client_name,
                                        std::string(kLabelHashMismatch), 0, true},
                             epoch);
            } else {
                // The holder may have dropped its own copy while this one
                // was being finished: free the piece rather than leave it
                // claimed by nobody (a holder still at work finishes it all
                // the same).
                release_piece(runtime, index, epoch);
            }
        } else {
            finish_piece(
                runtime, index, length, PieceState::Verified,
                PeerReport{peer.endpoint, peer.client_name,
                           std::string(peer.encrypted ? kLabelMse : kLabelSwarm), speed, true},
                epoch);
        }
        end_piece_finish(runtime, index);
    };
    if (setup_.asynchronous_disk) {
        // The piece stays being finished until the answer; the session
        // sends and serves meanwhile, and fetches no copy of it.
        ++checks_in_flight_;
        endgame_seen_.push_back(piece.index);
        disk_requests_.push_back(DiskRequest{next_disk_id_++, true, piece.index, 0, piece.length,
                                             std::move(piece.data), std::move(settle)});
        return std::nullopt;
    }
    const PieceCheck check = disk_.check_and_write(*setup_.item, runtime_, piece.index, piece.data);
    settle(check);
    return after_check(check);
}

// What the session does once its piece is checked (and settled).
Exchange::End Exchange::after_check(PieceCheck check) {
    if (check == PieceCheck::TaskStopped) return SessionResult(SessionEnd::TorrentStopped);
    if (check != PieceCheck::Written) {
        release_claims();
        return SessionResult(SessionEnd::BadPiece);
    }
    update_interest();  // it may have been the last piece we wanted of this remote
    return std::nullopt;
}

// Claims one more piece, or picks a copy to fetch in the end game.
Exchange::End Exchange::take_new_piece(Clock::time_point now, bool& took) {
    took = false;
    if (now < next_claim_) return std::nullopt;
    uint64_t held_bytes = 0;
    for (const HeldPiece& h : held_) held_bytes += h.length;
    if (held_.size() >= 2 && held_bytes >= kMaxHeldBytes) return std::nullopt;

    const TorrentItem& item = *setup_.item;
    bool endgame = false;
    PartialPiece kept;
    std::optional<uint64_t> index =
        claim_piece_from(runtime_, remote_has_, rng_, setup_.epoch, kept);
    if (!index) {
        size_t copies = static_cast<size_t>(std::count_if(
            held_.begin(), held_.end(), [](const HeldPiece& h) { return h.endgame; }));
        if (copies < kMaxEndgamePieces) {
            for (uint64_t candidate : pieces_in_flight(runtime_, 64, setup_.epoch, &remote_has_)) {
                const bool ours = std::any_of(held_.begin(), held_.end(), [&](const HeldPiece& h) {
                    return h.index == candidate;
                });
                if (ours || std::find(endgame_seen_.begin(), endgame_seen_.end(), candidate) !=
                                endgame_seen_.end()) {
                    continue;
                }
                index = candidate;
                endgame = true;
                endgame_seen_.push_back(candidate);
                break;
            }
        }
    }
    if (!index) {
        next_claim_ = now + kClaimRetry;
        return std::nullopt;
    }
    const uint64_t length = item.piece_count == 0 || item.total_bytes == 0
                                ? 0
                                : piece_length_at(item.piece_length, item.total_bytes, *index);
    if (length == 0 || length > kMaxPieceBuffer || *index > UINT32_MAX) {
        // Too long to hold in memory (or not addressable on the wire): a
        // transfer error, so another source may still serve it.
        if (!endgame) release_piece(runtime_, *index, setup_.epoch);
        release_claims();
        return SessionResult(SessionEnd::PieceTooLong);
    }
    HeldPiece piece;
    piece.index = *index;
    piece.length = length;
    piece.endgame = endgame;
    try {
        const bool reuse = kept.received_bytes > 0 && kept.data.size() == length &&
                           kept.received.size() == (length + kBlockSize - 1) / kBlockSize;
        if (reuse) {
            piece.data = std::move(kept.data);
            piece.received = kept.received_bytes;
        } else {
            piece.data.assign(length, 0);
        }
        piece.block_bytes.assign((length + kBlockSize - 1) / kBlockSize, 0);
        for (uint64_t offset = 0; offset < length; offset += kBlockSize) {
            const auto size =
                static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, length - offset));
            if (reuse && kept.received[offset / kBlockSize]) {
                piece.block_bytes[offset / kBlockSize] = size;
                continue;
            }
            piece.unrequested.push_back(Range{static_cast<uint32_t>(offset), size});
        }
        held_.push_back(std::move(piece));
        // Every block was kept already: only the check is left.
        if (held_.back().unrequested.empty()) {
            took = true;
            return complete_piece(held_.size() - 1, now);
        }
    } catch (const std::bad_alloc&) {
        if (!endgame) release_piece(runtime_, *index, setup_.epoch);
        release_claims();
        return SessionResult(SessionEnd::OutOfMemory);
    }
    last_useful_ = now;
    took = true;
    return std::nullopt;
}

// Tops the request queue up to its target.
Exchange::End Exchange::fill_requests(Clock::time_point now) {
    download_waiting_ = false;
    if (!outgoing() || choked_ || (!downloading_ && held_.empty())) return std::nullopt;
    const size_t target = target_queue();
    while (outstanding_.size() < target) {
        auto piece = std::find_if(held_.begin(), held_.end(),
                                  [](const HeldPiece& h) { return !h.unrequested.empty(); });
        if (piece == held_.end()) {
            if (!downloading_) break;
            bool took = false;
            if (End end = take_new_piece(now, took)) return end;
            if (!took) break;
            continue;
        }
        const Range range = piece->unrequested.front();
        // The download cap: a block is asked for only once tokens for it are
        // due, so the queue shrinks to what the cap allows and no block's
        // deadline runs while the session waits for tokens.
        if (!download_place_.try_take(range.length)) {
            download_waiting_ = true;
            break;
        }
        piece->unrequested.pop_front();
        if (piece->received == 0 && piece->started == Clock::time_point{}) piece->started = now;
        if (outstanding_.empty()) last_progress_ = now;
        outstanding_.push_back(
            Outstanding{static_cast<uint32_t>(piece->index), range.begin, range.length});
        append_output(
            build_request(static_cast<uint32_t>(piece->index), range.begin, range.length));
    }
    return std::nullopt;
}

void Exchange::send_extension_handshake() {
    std::optional<uint64_t> size;
    {
        RuntimeLock lock(runtime_);
        if (lock.ok() && runtime_.metadata) size = runtime_.metadata->size();
    }
    pex_ = PexSession(pex_allowed(runtime_));
    append_output(build_extension_handshake(static_cast<uint32_t>(limits_.max_pending_answers),
                                            size, pex_.offered()));
}

Exchange::End Exchange::on_extended(std::span<const uint8_t> payload, Clock::time_point now) {
    if (payload.empty()) return std::nullopt;
    if (payload[0] == kExtensionHandshakeId) {
        auto handshake = parse_extension_handshake(payload.subspan(1));
        if (!handshake) return std::nullopt;
        // A later handshake may switch the extension off (id 0).
        remote_ut_metadata_ = handshake->ut_metadata_id;
        pex_.set_remote_id(handshake->ut_pex_id);
        if (handshake->listen_port) hold_listen_address(*handshake->listen_port);
        if (remote_ut_metadata_ != 0 && !metadata_source_) {
            RuntimeLock lock(runtime_);
            if (lock.ok() && runtime_.awaiting_metadata && !runtime_.metadata_fetched) {
                metadata_source_ = metadata_offer(runtime_.metadata_fetch, metadata_peer_,
                                                  handshake->metadata_size);
            }
        }
        return std::nullopt;
    }
    if (payload[0] == kOurUtMetadataId) return on_metadata_message(payload.subspan(1), now);
    if (payload[0] == kOurUtPexId) {
        pex_receive(pex_, runtime_, payload.subspan(1), now);
        return std::nullopt;
    }
    return std::nullopt;  // extensions this client does not speak
}

void Exchange::answer_metadata_request(uint32_t piece) {
    if (remote_ut_metadata_ == 0) return;  // no id to answer with
    std::shared_ptr<const std::vector<uint8_t>> metadata;
    {
        RuntimeLock lock(runtime_);
        if (lock.ok()) metadata = runtime_.metadata;
    }
    const uint64_t length = metadata ? metadata_piece_length(metadata->size(), piece) : 0;
    if (length == 0) {
        append_output(build_metadata_reject(remote_ut_metadata_, piece));
        return;
    }
    const auto start = static_cast<size_t>(uint64_t{piece} * kMetadataPieceSize);
    append_output(build_metadata_data(
        remote_ut_metadata_, piece, metadata->size(),
        std::span<const uint8_t>(*metadata).subspan(start, static_cast<size_t>(length))));
}

Exchange::End Exchange::on_metadata_message(std::span<const uint8_t> payload,
                                            Clock::time_point now) {
    auto message = parse_metadata_message(payload);
    if (!message) return std::nullopt;
    switch (message->type) {
        case MetadataMessageType::Request:
            answer_metadata_request(message->piece);
            return std::nullopt;
        case MetadataMessageType::Reject:
            if (metadata_asked_ == message->piece) {
                RuntimeLock lock(runtime_);
                if (lock.ok())
                    metadata_reject(runtime_.metadata_fetch, metadata_peer_, message->piece);
                metadata_asked_.reset();
                metadata_declined_ = true;
            }
            return std::nullopt;
        case MetadataMessageType::Data:
            break;
    }
    if (metadata_asked_ != message->piece) return std::nullopt;  // late or never asked
    metadata_asked_.reset();
    std::shared_ptr<ChangeSignal> signal;
    MetadataDelivery delivery = MetadataDelivery::Refused;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return SessionResult(SessionEnd::TorrentStopped);
        if (!runtime_.awaiting_metadata || runtime_.metadata_fetched) return std::nullopt;
        std::vector<uint8_t> verified;
        delivery = metadata_deliver(runtime_.metadata_fetch, metadata_peer_, message->piece,
                                    message->data, runtime_.info_hash, verified);
        if (delivery == MetadataDelivery::Complete) {
            runtime_.metadata = std::make_shared<const std::vector<uint8_t>>(std::move(verified));
            runtime_.metadata_fetched = true;
            signal = runtime_.change_signal;
        }
    }
    // Never notified under the runtime lock.
    if (signal) signal->notify();
    switch (delivery) {
        case MetadataDelivery::Stored:
        case MetadataDelivery::Complete:
        case MetadataDelivery::HashFailed:
            last_useful_ = now;
            return std::nullopt;
        case MetadataDelivery::PeerDropped:
        case MetadataDelivery::Refused:
            return SessionResult(SessionEnd::BadMetadata);
    }
    return std::nullopt;
}

// Asks the remote for the next metadata piece while the task awaits it:
// one piece at a time, each within metadata_timeout.
void Exchange::fill_metadata_request(Clock::time_point now) {
    if (!metadata_source_ || metadata_declined_ || remote_ut_metadata_ == 0) return;
    if (metadata_asked_) {
        if (now > metadata_deadline_) {
            // Silent: the piece goes to another session once its deadline
            // has passed, and this one is not asked again.
            metadata_asked_.reset();
            metadata_declined_ = true;
        }
        return;
    }
    std::optional<uint32_t> piece;
    const auto deadline =
        now + std::chrono::duration_cast<Clock::duration>(limits_.metadata_timeout);
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok() || !runtime_.awaiting_metadata || runtime_.metadata_fetched) return;
        piece = metadata_next_request(runtime_.metadata_fetch, metadata_peer_, now, deadline);
    }
    if (!piece) return;
    metadata_asked_ = piece;
    metadata_deadline_ = deadline;
    last_useful_ = now;
    append_output(build_metadata_request(remote_ut_metadata_, *piece));
}

// A session the remote opened names no port in its endpoint (its own is an
// ephemeral one); the port it listens on makes the address a candidate to
// connect back to once the session ends, filtered as exchanged peers are.
void Exchange::hold_listen_address(uint16_t port) {
    if (listen_port_taken_ || setup_.peer.ip.empty() || setup_.peer.endpoint != setup_.peer.ip)
        return;
    listen_port_taken_ = true;
    auto address = SocketAddress::parse(setup_.peer.ip, port);
    if (!address) return;
    RuntimeLock lock(runtime_);
    if (!lock.ok() || !exchanged_peer_new(runtime_, *address) || banned()) return;
    if (runtime_.candidates.hold_connected(*address, last_look_)) listen_address_ = address;
}

// The held listen address is reported as an outgoing attempt would be.
void Exchange::end_listen_address(const SessionResult& end) {
    if (!listen_address_) return;
    const SocketAddress address = *listen_address_;
    listen_address_.reset();
    RuntimeLock lock(runtime_);
    if (!lock.ok()) return;
    CandidateList& candidates = runtime_.candidates;
    if (!end) {
        candidates.failed(address, last_look_);
    } else if (session_ended_cleanly(end)) {
        const auto delay = runtime_.settings ? runtime_.settings->peer.return_delay
                                             : PeerSessionTimings{}.return_delay;
        candidates.succeeded(address, last_look_, delay);
    } else if (*end == SessionEnd::TorrentStopped) {
        candidates.succeeded(address, last_look_, milliseconds{0});
    } else {
        candidates.forget(address);  // a fault of the remote's
    }
}

void Exchange::end_metadata_fetch() {
    if (!metadata_source_) return;
    RuntimeLock lock(runtime_);
    if (lock.ok()) metadata_session_ended(runtime_.metadata_fetch, metadata_peer_);
}

Exchange::End Exchange::handle_message(uint8_t id, std::span<const uint8_t> payload,
                                       Clock::time_point now) {
    switch (static_cast<MessageId>(id)) {
        case MessageId::Choke:
            if (outgoing()) on_choke(now);
            return std::nullopt;
        case MessageId::Unchoke:
            if (outgoing()) choked_ = false;
            return std::nullopt;
        case MessageId::Request:
            if (auto request = parse_request(payload);
                request && request->length > kMaxServedRequest) {
                // Incoming sessions end on it; outgoing ones ignore it.
                if (!outgoing()) return SessionResult(SessionEnd::BadRequest);
                return std::nullopt;
            }
            on_request(payload, now);
            return std::nullopt;
        case MessageId::Cancel:
            on_cancel(payload);
            return std::nullopt;
        case MessageId::Piece:
            if (outgoing()) return on_piece(payload, now);
            return std::nullopt;
        case MessageId::Extended:
            return on_extended(payload, now);
        case MessageId::Bitfield:
            return on_bitfield(payload);
        case MessageId::Have:
            return on_have(payload);
        case MessageId::Interested:
            remote_interested_ = true;
            return std::nullopt;
        case MessageId::NotInterested:
            remote_interested_ = false;
            return std::nullopt;
        default:
            // Messages of extensions this client does not speak: no effect.
            return std::nullopt;
    }
}

Exchange::End Exchange::parse_input(Clock::time_point now) {
    while (checks_in_flight_ == 0 &&
           pending_.size() + reading_.size() < limits_.max_pending_answers &&
           output_.size() - output_sent_ < 4 * kOutputHighWater) {
        const auto available = std::span(input_).subspan(input_used_);
        auto length = peek_message_length(available);
        if (!length) break;
        if (*length > kMaxMessageLength) return SessionResult(fail(SessionError::LengthTooLarge));
        if (available.size() - 4 < *length) break;
        const auto body = available.subspan(4, *length);
        input_used_ += 4 + *length;
        if (!body.empty()) {
            if (End end = handle_message(body[0], body.subspan(1), now)) return end;
        }
        if (End end = fill_requests(now)) return end;
        fill_metadata_request(now);
    }
    if (input_used_ == input_.size()) {
        input_.clear();
        input_used_ = 0;
    }
    return std::nullopt;
}

Exchange::End Exchange::poll_runtime(Clock::time_point now) {
    if (now < next_poll_) return std::nullopt;
    next_poll_ = now + limits_.status_poll;
    std::vector<PieceState> held_states;
    {
        RuntimeLock lock(runtime_);
        if (!lock.ok()) return SessionResult(SessionEnd::TorrentStopped);
        const TorrentStatus status = runtime_.status;
        const bool active =
            runtime_.run_epoch == setup_.epoch && !runtime_.removed &&
            (outgoing() ? status == TorrentStatus::Downloading || status == TorrentStatus::Seeding
                        : status != TorrentStatus::Paused);
        // The pause or removal has revoked every claim already.
        if (!active) return SessionResult(SessionEnd::TorrentStopped);
        if (banned()) return SessionResult(SessionEnd::Banned);
        // Its socket is tied to an interface that is gone or no longer named.
        if (runtime_.binding && runtime_.binding->generation() != binding_generation_)
            return SessionResult(SessionEnd::InterfaceChanged);
        downloading_ = status == TorrentStatus::Downloading;
        update_row(now);
        for (const HeldPiece& h : held_) {
            held_states.push_back(h.index < runtime_.pieces.size() ? runtime_.pieces[h.index]
                                                                   : PieceState::Verified);
        }
    }
    // Pieces finished by another copy, or claims revoked: stop fetching them.
    for (size_t i = held_states.size(); i-- > 0;) {
        const bool lost = held_states[i] == PieceState::Verified ||
                          (!held_[i].endgame && held_states[i] != PieceState::Downloading);
        if (lost) drop_piece(i, true);
    }
    send_haves();
    update_interest();
    exchange_choke_record();
    return std::nullopt;
}

Exchange::End Exchange::check_deadlines(Clock::time_point now) {
    // A slow peer is slow, not failed: only a peer that delivers no block at
    // all for block_timeout while requests are out ends the session, however
    // long its queue takes.
    if (!outstanding_.empty()) {
        if (now - last_progress_ > limits_.block_timeout) {
            release_claims();
            return SessionResult(fail(SessionError::BlockTimeout));
        }
    }
    if (output_sent_ < output_.size() && now - output_stalled_since_ > limits_.write_timeout) {
        release_claims();
        return SessionResult(fail(SessionError::PieceSendFailed));
    }
    // Claims held while choked go back even while answers wait to be sent
    // (the upload cap may keep them waiting for long).
    if (outgoing() && downloading_ && choked_ && !held_.empty() &&
        now - choked_since_ > limits_.choke_release) {
        release_claims();
    }
    if (!pending_.empty() || !reading_.empty() || output_sent_ < output_.size())
        return std::nullopt;
    if (!outgoing()) {
        if (now - last_valid_request_ > limits_.idle_timeout)
            return SessionResult(SessionEnd::Idle);
        return std::nullopt;
    }
    if (downloading_ && choked_ && am_interested_) {
        if (now - choked_since_ > limits_.choked_limit) {
            release_claims();
            return SessionResult(SessionEnd::ChokedTooLong);
        }
        return std::nullopt;
    }
    // Neither side wants anything of the other: the connection is better
    // spent on another peer, without waiting the whole nothing_wanted.
    const bool uninteresting = downloading_ && pieces_known_ && !am_interested_ &&
                               !remote_interested_ && now - last_useful_ > kUninterestingGrace;
    if (held_.empty() && (uninteresting || now - last_useful_ > limits_.nothing_wanted)) {
        return SessionResult(SessionEnd::NothingWanted);
    }
    return std::nullopt;
}

template <typename Step>
void Exchange::guarded(Step&& step) {
    if (end_ || !started_) return;
    End end;
    try {
        end = step();
    } catch (const std::bad_alloc&) {
        end = SessionResult(SessionEnd::OutOfMemory);
    }
    if (end) finish(std::move(*end));
}

void Exchange::finish(SessionResult end) {
    // A pause or removal revoked the claims itself; any other end gives
    // back what this session still holds.
    if (!(end && *end == SessionEnd::TorrentStopped)) release_claims();
    end_pieces();
    end_row();
    end_metadata_fetch();
    end_listen_address(end);
    download_place_.leave();
    upload_place_.leave();
    end_ = std::move(end);
}

// A session dropped before its end (its driver closed it) gives back what
// it holds, as one whose remote closed.
void Exchange::abandon() {
    if (started_ && !end_) finish(SessionEnd::PeerClosed);
    // A piece handed over for checking that no driver took is checked
    // here, so none stays being finished.
    for (DiskRequest& request : take_disk_requests())
        if (request.check)
            (void)run_disk_request(request, disk_, setup_.served, setup_.item, runtime_);
}

// A session that no longer waits for tokens lets the next in line go; one
// that waits looks again when its turn is due instead of after status_poll.
void Exchange::settle(Clock::time_point now, bool renew) {
    if (!download_waiting_) download_place_.leave();
    if (!upload_waiting_) upload_place_.leave();
    const bool waiting = download_waiting_ || upload_waiting_;
    if (renew) {
        deadline_ = now + (waiting ? token_wait(limits_.status_poll) : limits_.status_poll);
    } else if (waiting) {
        deadline_ = std::min(deadline_, now + token_wait(limits_.status_poll));
    }
}

// The remote closed its side and everything it asked for went out.
Exchange::End Exchange::closed_and_done() {
    if (!input_closed_ || !pending_.empty() || !reading_.empty() || output_sent_ < output_.size())
        return std::nullopt;
    release_claims();
    return SessionResult(SessionEnd::PeerClosed);
}

// One look at everything: the runtime, the deadlines, the input, the
// requests to make and the answers to read.
Exchange::End Exchange::step(Clock::time_point now) {
    last_look_ = now;
    if (End end = poll_runtime(now)) return end;
    if (End end = check_deadlines(now)) return end;
    // Input first, so that requests just read are answered in this step.
    if (End end = parse_input(now)) return end;
    if (End end = fill_requests(now)) return end;
    fill_metadata_request(now);
    append_output(pex_poll(pex_, runtime_, setup_.peer.endpoint, now));
    queue_answers();
    if (output_sent_ == output_.size()) output_stalled_since_ = now;
    if (End end = closed_and_done()) return end;
    settle(now, true);
    return std::nullopt;
}

void Exchange::start(Clock::time_point now) {
    if (started_) return;
    started_ = true;
    guarded([&]() -> End {
        choked_since_ = now;
        last_look_ = now;
        last_valid_request_ = now;
        last_useful_ = now;
        last_progress_ = now;
        rate_start_ = now;
        output_stalled_since_ = now;
        if (setup_.remote_extensions) send_extension_handshake();
        start_pieces();
        return step(now);
    });
}

void Exchange::on_bytes(std::span<const uint8_t> bytes, Clock::time_point now) {
    guarded([&]() -> End {
        if (!bytes.empty()) {
            if (input_used_ > 0 && input_used_ >= input_.size() / 2) {
                input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(input_used_));
                input_used_ = 0;
            }
            input_.insert(input_.end(), bytes.begin(), bytes.end());
        }
        return step(now);
    });
}

// The remote closed its side: answer what it asked, then end.
void Exchange::on_closed(Clock::time_point now) {
    guarded([&]() -> End {
        input_closed_ = true;
        outstanding_.clear();
        return step(now);
    });
}

void Exchange::on_time(Clock::time_point now) {
    guarded([&]() -> End { return step(now); });
}

void Exchange::on_write_failed() {
    guarded([&]() -> End {
        release_claims();
        return SessionResult(fail(SessionError::PieceSendFailed));
    });
}

// Metadata answers are queued as they are asked: a remote that asks faster
// than it reads is not read until it catches up.
bool Exchange::wants_read() const {
    return started_ && !end_ && !input_closed_ &&
           pending_.size() + reading_.size() < limits_.max_pending_answers &&
           input_.size() - input_used_ < kMaxBufferedInput - kReadChunk &&
           output_.size() - output_sent_ < 4 * kOutputHighWater;
}

}  // namespace exchange_detail

void RowSpeeds::sample(SteadyClock::time_point now, uint64_t received_total, uint64_t sent_total) {
    samples_.push_back(Sample{now, received_total, sent_total});
    // Keep the newest sample at or before the window's start as its base.
    while (samples_.size() > 2 && samples_[1].at <= now - kRowSpeedWindow) samples_.pop_front();
}

uint64_t RowSpeeds::rate(bool down) const {
    if (samples_.size() < 2) return 0;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (!(seconds > 0.0)) return 0;
    const uint64_t bytes = down ? last.received - first.received : last.sent - first.sent;
    return exchange_detail::speed_from_seconds(bytes, seconds);
}

bool session_ended_cleanly(const SessionResult& end) {
    if (!end) return false;
    switch (*end) {
        case SessionEnd::PeerClosed:
        case SessionEnd::NothingWanted:
        case SessionEnd::ChokedTooLong:
        case SessionEnd::Idle:
        case SessionEnd::InterfaceChanged:
            return true;
        default:
            return false;
    }
}

ServedFiles served_files_of(const TorrentItem& item) {
    return ServedFiles{item.save_dir, item.piece_length, item.total_bytes, item.files};
}

BlockRead read_served_block(const ServedFiles& served, uint64_t index, uint64_t begin,
                            uint64_t length) {
    return read_piece_range(served.save_dir, served.piece_length, served.files, index, begin,
                            length);
}

namespace {

class InlineDiskJobs final : public DiskJobs {
  public:
    BlockRead read_block(const ServedFiles& served, uint64_t index, uint64_t begin,
                         uint64_t length) override {
        return read_served_block(served, index, begin, length);
    }
    PieceCheck check_and_write(const TorrentItem& item, TorrentRuntime& runtime, uint64_t index,
                               std::span<const uint8_t> data) override {
        if (index >= item.piece_hashes.size() || !piece_matches(data, index, item.piece_hashes))
            return PieceCheck::Mismatch;
        auto written = write_live_piece(item, runtime, index, data);
        if (written) return PieceCheck::Written;
        return written.error() == WriteRefusal::TaskStopped ? PieceCheck::TaskStopped
                                                            : PieceCheck::WriteFailed;
    }
};

// Writes what the stream takes now, again while it takes everything and
// the exchange has more (answers read as room is made); false on a failure.
bool write_pending(PeerStream& stream, PeerExchange& exchange, SteadyClock::time_point now,
                   bool once) {
    for (;;) {
        const auto out = exchange.pending_output();
        if (out.empty()) return true;
        auto written = stream.write_some(out);
        if (!written) return false;
        if (*written == 0) return true;
        exchange.consume_output(*written, now);
        if (once || *written < out.size() || exchange.end()) return true;
    }
}

// A thread driver with an asynchronous disk does the work at once: the
// same answers as a pool's, on the session's thread.
void run_disk_now(PeerExchange& exchange, DiskJobs& disk, const ExchangeSetup& setup,
                  TorrentRuntime& runtime) {
    for (int round = 0; round < 64; ++round) {
        auto requests = exchange.take_disk_requests();
        if (requests.empty()) return;
        for (DiskRequest& request : requests)
            exchange.on_disk_answer(
                run_disk_request(request, disk, setup.served, setup.item, runtime),
                SteadyClock::now());
    }
}

}  // namespace

DiskJobs& inline_disk_jobs() {
    static InlineDiskJobs jobs;
    return jobs;
}

PeerExchange::PeerExchange(TorrentRuntime& runtime, const ExchangeSetup& setup, DiskJobs& disk)
    : state_(std::make_unique<exchange_detail::Exchange>(runtime, setup, disk)) {}

PeerExchange::~PeerExchange() {
    if (state_) state_->abandon();
}

PeerExchange::PeerExchange(PeerExchange&&) noexcept = default;

void PeerExchange::start(Clock::time_point now) {
    state_->start(now);
}
void PeerExchange::on_bytes(std::span<const uint8_t> bytes, Clock::time_point now) {
    state_->on_bytes(bytes, now);
}
void PeerExchange::on_closed(Clock::time_point now) {
    state_->on_closed(now);
}
void PeerExchange::on_time(Clock::time_point now) {
    state_->on_time(now);
}
void PeerExchange::on_write_failed() {
    state_->on_write_failed();
}
std::span<const uint8_t> PeerExchange::pending_output() const {
    return state_->pending_output();
}
void PeerExchange::consume_output(size_t n, Clock::time_point now) {
    state_->consume_output(n, now);
}
bool PeerExchange::wants_read() const {
    return state_->wants_read();
}
std::vector<DiskRequest> PeerExchange::take_disk_requests() {
    return state_->take_disk_requests();
}
void PeerExchange::on_disk_answer(DiskAnswer answer, Clock::time_point now) {
    state_->on_disk_answer(std::move(answer), now);
}

DiskAnswer run_disk_request(DiskRequest& request, DiskJobs& disk, const ServedFiles& served,
                            const TorrentItem* item, TorrentRuntime& runtime) {
    DiskAnswer answer;
    answer.id = request.id;
    answer.check = request.check;
    if (!request.check) {
        answer.block = disk.read_block(served, request.index, request.begin, request.length);
        return answer;
    }
    answer.outcome = item ? disk.check_and_write(*item, runtime, request.index, request.piece)
                          : PieceCheck::Mismatch;
    request.piece = {};
    if (request.settle) request.settle(answer.outcome);
    return answer;
}
PeerExchange::Clock::time_point PeerExchange::next_deadline() const {
    return state_->next_deadline();
}
const std::optional<SessionResult>& PeerExchange::end() const {
    return state_->end();
}

// The thread driver: one pass per wake-up of the stream (readable, writable
// or the exchange's deadline), with the steady clock.
SessionResult run_exchange(PeerStream& stream, TorrentRuntime& runtime, const ExchangeSetup& setup,
                           DiskJobs& disk) {
    using Clock = SteadyClock;
    PeerExchange exchange(runtime, setup, disk);
    auto now = Clock::now();
    exchange.start(now);
    std::vector<uint8_t> chunk(kExchangeReadChunk);
    while (!exchange.end()) {
        run_disk_now(exchange, disk, setup, runtime);
        if (exchange.end()) break;
        if (!write_pending(stream, exchange, now, false)) {
            exchange.on_write_failed();
            break;
        }
        if (exchange.end()) break;
        const bool want_read = exchange.wants_read();
        const bool want_write = !exchange.pending_output().empty();
        const auto timeout = std::clamp(
            std::chrono::ceil<std::chrono::milliseconds>(exchange.next_deadline() - Clock::now()),
            std::chrono::milliseconds(0), setup.limits.status_poll);
        const StreamReadiness ready = stream.wait(want_read, want_write, timeout);
        now = Clock::now();
        if (ready.writable && !write_pending(stream, exchange, now, true)) {
            exchange.on_write_failed();
            break;
        }
        if (ready.readable && want_read) {
            auto got = stream.read_some(chunk);
            if (!got) {
                exchange.on_closed(now);
            } else {
                exchange.on_bytes(std::span(chunk).first(*got), now);
            }
        } else {
            exchange.on_time(now);
        }
    }
    // A piece finished in the last step is checked all the same.
    run_disk_now(exchange, disk, setup, runtime);
    // Cancels and answers already queued, without waiting.
    (void)write_pending(stream, exchange, Clock::now(), true);
    return *exchange.end();
}

}  // namespace velmora
