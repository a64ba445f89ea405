#include "bt_engine/webseed/webseed.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "bencode/bencode.hpp"
#include "bt_engine/storage/file_map.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"

#ifndef VELMORA_MIRROR_HOSTS
#error "VELMORA_MIRROR_HOSTS must name the built-in mirror hosts (see src/bt_engine/CMakeLists.txt)"
#endif

namespace velmora {

namespace {

bool still_downloading(TorrentRuntime& runtime, uint64_t epoch) {
    return run_current(runtime, epoch, false);
}

// Sleeps in short slices so that a pause or removal is seen at once.
void pause_unless_stopped(TorrentRuntime& runtime, uint64_t epoch,
                          std::chrono::milliseconds duration) {
    constexpr auto kSlice = std::chrono::milliseconds(200);
    const auto until = SteadyClock::now() + duration;
    while (still_downloading(runtime, epoch)) {
        const auto now = SteadyClock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(kSlice, until - now));
    }
}

// The download cap for body bytes: takes tokens for `bytes`, one grant at
// a time, sleeping in short slices until they are due; false once the task
// stops. Runs inside the body sink, where the agent's read time-out is not
// counting, and under no lock.
bool await_download_tokens(TorrentRuntime& runtime, uint64_t epoch, uint64_t bytes) {
    RateLimits* limits = runtime.rate_limits.get();
    if (limits == nullptr || limits->download.rate() == 0) return true;
    BucketPlace place(&limits->download);
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (bytes > 0) {
        const uint64_t grant = std::min(bytes, kRateGrant);
        if (place.try_take(grant)) {
            bytes -= grant;
            continue;
        }
        if (!still_downloading(runtime, epoch)) return false;
        std::this_thread::sleep_for(std::clamp<SteadyClock::duration>(
            place.wait_time(), std::chrono::milliseconds(1), kSlice));
    }
    return true;
}

// Whether the torrent's tasks may try `mirror` now (a poisoned runtime ends
// the task at its next check anyway).
bool mirror_available(TorrentRuntime& runtime, const std::string& mirror) {
    RuntimeLock lock(runtime);
    return !lock.ok() || runtime.mirror_backoff.available(mirror, SteadyClock::now());
}

// What one attempt says about its mirror, shared with the torrent's other tasks.
void note_mirror_outcome(TorrentRuntime& runtime, const std::string& mirror, bool worked) {
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
    if (worked) {
        runtime.mirror_backoff.record_success(mirror);
    } else {
        runtime.mirror_backoff.record_failure(mirror, SteadyClock::now());
    }
}

// How long until one of `mirrors` may be tried; zero when one may now.
std::chrono::milliseconds backoff_wait(TorrentRuntime& runtime,
                                       const std::vector<std::string>& mirrors) {
    const auto now = SteadyClock::now();
    RuntimeLock lock(runtime);
    if (!lock.ok()) return std::chrono::milliseconds(0);
    const auto next = runtime.mirror_backoff.next_try(mirrors, now);
    if (!next || *next <= now) return std::chrono::milliseconds(0);
    // Rounded up, so the wait never ends just short of the moment.
    return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
}

bool status_accepted(long status) {
    return status == 200 || status == 206;
}

uint64_t speed_of(uint64_t bytes, SteadyClock::time_point started, double floor_seconds) {
    const double seconds = std::max(
        std::chrono::duration<double>(SteadyClock::now() - started).count(), floor_seconds);
    const double speed = static_cast<double>(bytes) / seconds;
    if (!(speed > 0.0)) return 0;
    if (speed >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(speed);
}

// Length of a claimed piece: 0 when the torrent has no pieces or no bytes.
uint64_t claimed_length(const TorrentItem& item, uint64_t index) {
    if (item.piece_count == 0 || item.total_bytes == 0) return 0;
    return piece_size(item.piece_length, item.total_bytes, index);
}

// Mirror bodies run to megabytes; a quarter MiB per agent cuts the reads
// and sink calls sixteenfold against libcurl's default.
constexpr long kWebSeedReceiveBuffer = 256 * 1024;

HttpOptions range_request(uint64_t first, uint64_t last, TorrentRuntime& runtime, uint64_t epoch) {
    const WebSeedTimings& timings = runtime.settings->webseed;
    HttpOptions options;
    // A paused or removed task does not wait for the mirror's time-outs, nor
    // does a request whose tied interface went away or was replaced.
    const NetworkBinding* binding = runtime.binding.get();
    const uint64_t generation = binding != nullptr ? binding->generation() : 0;
    options.keep_going = [&runtime, epoch, binding, generation] {
        return still_downloading(runtime, epoch) &&
               (binding == nullptr || binding->generation() == generation);
    };
    options.connect_timeout_ms = static_cast<long>(timings.connect_timeout.count());
    options.read_timeout_ms = static_cast<long>(timings.read_timeout.count());
    options.headers.push_back("Range: " + range_header_value(first, last));
    options.receive_buffer_bytes = kWebSeedReceiveBuffer;
    return options;
}

PeerReport mirror_report(const std::string& mirror, uint64_t speed) {
    return PeerReport{mirror_endpoint(mirror), std::string(kWebSeedClientName),
                      std::string(kWebSeedLabel), speed};
}

// A failed request: before any body byte it is the request that failed;
// once the body was flowing it is a read error.
WebSeedFailure request_failure(const HttpError& error, bool body_seen) {
    if (error.kind == HttpErrorKind::Status || (!body_seen && error.kind != HttpErrorKind::Body)) {
        return {WebSeedError::RequestFailed, error.detail, 0};
    }
    return {WebSeedError::ReadFailed, error.detail, 0};
}

// GETs bytes [first, first + count) of one file and appends exactly `count`
// bytes to `out`, feeding them to `hasher` as they arrive. Never takes more
// than `count` bytes: a server that ignores the range is cut off once it has
// supplied them.
Result<void, WebSeedFailure> get_range(HttpAgent& agent, const std::string& url, uint64_t first,
                                       uint64_t count, std::vector<uint8_t>& out,
                                       Sha1Hasher* hasher, TorrentRuntime& runtime,
                                       uint64_t epoch) {
    const size_t goal = out.size() + count;
    bool status_checked = false;
    bool status_refused = false;
    bool sink_failed = false;
    bool body_seen = false;
    const HttpBodySink sink = [&](std::span<const uint8_t> bytes) -> bool {
        // Nothing may leave this callback by exception: it runs inside libcurl.
        try {
            if (!status_checked) {
                status_checked = true;
                if (!status_accepted(agent.response_status())) {
                    status_refused = true;
                    return false;
                }
            }
            body_seen = true;
            const size_t room = goal - out.size();
            const size_t take = std::min(room, bytes.size());
            if (!await_download_tokens(runtime, epoch, take)) return false;
            out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            // Hashed while the bytes are still in the cache.
            if (hasher != nullptr) hasher->update(bytes.first(take));
            // Stop only when bytes beyond the range arrive, so a well-behaved
            // reply ends normally and its connection stays reusable.
            return take == bytes.size();
        } catch (...) {
            sink_failed = true;
            return false;
        }
    };
    auto response = agent.get(url, range_request(first, first + count - 1, runtime, epoch), sink);
    if (!response) return fail(request_failure(response.error(), body_seen));
    if (sink_failed) return fail(WebSeedFailure{WebSeedError::ReadFailed, "out of memory", 0});
    if (status_refused || !status_accepted(response->status)) {
        return fail(WebSeedFailure{WebSeedError::StatusRefused, {}, response->status});
    }
    if (out.size() < goal) return fail(WebSeedFailure{WebSeedError::ShortBody, {}, 0});
    return {};
}

// Appends bytes [offset, offset + length) of piece `index` to `out` (one
// range request per file they touch), hashing them on the way.
Result<void, WebSeedFailure> fetch_range_into(HttpAgent& agent, const TorrentItem& item,
                                              TorrentRuntime& runtime, uint64_t epoch,
                                              const std::string& mirror, uint64_t index,
                                              uint64_t offset, uint64_t length,
                                              std::vector<uint8_t>& out, Sha1Hasher* hasher) {
    const size_t base = out.size();
    // One range request per file the bytes touch; mirrors hold no pad
    // files, whose bytes are zeros.
    for (const FileSlice& slice :
         FileMap(item.files, item.piece_length).piece_slices(index, offset, length)) {
        if (item.files[slice.file].kind == FileKind::Pad) {
            const size_t before = out.size();
            out.resize(before + size_t(slice.length), 0);
            if (hasher) hasher->update(std::span<const uint8_t>(out).subspan(before));
            continue;
        }
        auto got = get_range(agent, mirror_file_url(mirror, item.files[slice.file].relative_path),
                             slice.offset, slice.length, out, hasher, runtime, epoch);
        if (!got) return fail(got.error());
    }
    if (out.size() - base != length) return fail(WebSeedFailure{WebSeedError::PieceLength, {}, 0});
    return {};
}

// Appends the `length` bytes of piece `index` to `out`: the blocks in
// `kept` from there, the rest from the mirror, one request per run of
// missing blocks (and file).
Result<void, WebSeedFailure> fetch_piece_into(HttpAgent& agent, const TorrentItem& item,
                                              TorrentRuntime& runtime, uint64_t epoch,
                                              const std::string& mirror, uint64_t index,
                                              uint64_t length, const PartialPiece& kept,
                                              std::vector<uint8_t>& out, Sha1Hasher* hasher) {
    if (kept.received_bytes == 0)
        return fetch_range_into(agent, item, runtime, epoch, mirror, index, 0, length, out, hasher);
    const size_t blocks = kept.received.size();
    for (size_t b = 0; b < blocks;) {
        const bool have = kept.received[b];
        size_t end = b + 1;
        while (end < blocks && kept.received[end] == have) ++end;
        const uint64_t first = uint64_t{b} * kBlockSize;
        const uint64_t last = std::min<uint64_t>(uint64_t{end} * kBlockSize, length);
        if (have) {
            const auto bytes = std::span<const uint8_t>(kept.data).subspan(first, last - first);
            out.insert(out.end(), bytes.begin(), bytes.end());
            if (hasher != nullptr) hasher->update(bytes);
        } else if (auto got = fetch_range_into(agent, item, runtime, epoch, mirror, index, first,
                                               last - first, out, hasher);
                   !got) {
            return got;
        }
        b = end;
    }
    return {};
}

// Whether `kept` holds blocks that fit a piece of `length` bytes.
bool usable_blocks(const PartialPiece& kept, uint64_t length) {
    return kept.received_bytes > 0 && kept.data.size() == length &&
           kept.received.size() == (length + kBlockSize - 1) / kBlockSize;
}

// A pool buffer on loan from the task's writer; goes back unless submitted.
class LeasedBuffer {
  public:
    explicit LeasedBuffer(PieceWriter& writer) : writer_(writer) {}
    ~LeasedBuffer() {
        if (buffer_) writer_.give_back(std::move(*buffer_));
    }
    LeasedBuffer(const LeasedBuffer&) = delete;
    LeasedBuffer& operator=(const LeasedBuffer&) = delete;

    // False once the task's run is over.
    bool take(uint64_t length) {
        if (buffer_) {
            buffer_->clear();
            buffer_->reserve(length);
            return true;
        }
        buffer_ = writer_.acquire(length);
        return buffer_.has_value();
    }
    std::vector<uint8_t>& bytes() { return *buffer_; }
    void submit(uint64_t index, PeerReport report) {
        writer_.submit(index, std::move(*std::exchange(buffer_, std::nullopt)), std::move(report));
    }

  private:
    PieceWriter& writer_;
    std::optional<std::vector<uint8_t>> buffer_;
};

bool digest_matches(Sha1Hasher& hasher, uint64_t index, const TorrentItem& item) {
    return index < item.piece_hashes.size() && hasher.finish() == item.piece_hashes[index];
}

}  // namespace

std::vector<std::string> builtin_mirror_hosts() {
    std::vector<std::string> hosts;
    std::string_view list = VELMORA_MIRROR_HOSTS;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view host = trim_unicode(list.substr(0, comma));
        // An empty name would be a substring of every URL.
        if (!host.empty()) hosts.emplace_back(host);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return hosts;
}

int mirror_rank(std::string_view url) {
    static const std::vector<std::string> hosts = builtin_mirror_hosts();
    for (const std::string& host : hosts) {
        if (url.find(host) != std::string_view::npos) return 0;
    }
    return url.starts_with("https://") ? 1 : 2;
}

std::vector<std::string> rank_mirrors(const std::vector<std::string>& web_seeds) {
    std::vector<std::string> mirrors = web_seeds;
    std::stable_sort(
        mirrors.begin(), mirrors.end(),
        [](const std::string& a, const std::string& b) { return mirror_rank(a) < mirror_rank(b); });
    return mirrors;
}

size_t start_mirror_index(int task_number, size_t mirror_count) {
    if (mirror_count == 0) return 0;
    return static_cast<size_t>(std::max(task_number, 0)) % mirror_count;
}

std::string mirror_file_url(std::string_view mirror_url, std::string_view relative_path) {
    std::string url(trim_unicode(mirror_url));
    if (!url.ends_with('/')) return url;
    while (true) {
        const size_t slash = relative_path.find('/');
        url += percent_encode(relative_path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        url += '/';
        relative_path.remove_prefix(slash + 1);
    }
    return url;
}

std::string mirror_endpoint(std::string_view mirror_url) {
    std::string_view rest = mirror_url;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    return std::string(rest.substr(0, rest.find('/')));
}

std::string range_header_value(uint64_t first, uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

Result<std::vector<uint8_t>, WebSeedFailure> fetch_piece_bytes(
    HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch,
    const std::string& mirror, uint64_t index, uint64_t length) {
    std::vector<uint8_t> piece;
    piece.reserve(length);
    auto got =
        fetch_range_into(agent, item, runtime, epoch, mirror, index, 0, length, piece, nullptr);
    if (!got) return fail(got.error());
    return piece;
}

WebSeedOutcome single_piece_fetch(HttpAgent& agent, const TorrentItem& item,
                                  TorrentRuntime& runtime, uint64_t epoch, MirrorRotation& rotation,
                                  PieceWriter& writer, uint64_t index, PartialPiece kept) {
    const uint64_t length = claimed_length(item, index);
    if (length == 0) {
        finish_piece(runtime, index, 0, PieceState::Verified, std::nullopt, epoch);
        return WebSeedOutcome::Verified;
    }
    if (!usable_blocks(kept, length)) kept = {};
    const size_t count = rotation.mirrors.size();
    // Without a digest the piece can never be verified; too long a piece is
    // never held in memory. Both go back for another source.
    const bool fetchable = index < item.piece_hashes.size() && length <= kMaxPieceBuffer;
    const size_t attempts = fetchable ? std::min(count, kMaxMirrorsPerPiece) : 0;
    size_t tried = 0;
    LeasedBuffer buffer(writer);
    enum class Attempt : uint8_t { Over, Failed, Mismatch, Verified };
    auto attempt = [&](const std::string& mirror) {
        if (!buffer.take(length)) return Attempt::Over;  // the task's run is over
        Sha1Hasher hasher;
        if (!fetch_piece_into(agent, item, runtime, epoch, mirror, index, length, kept,
                              buffer.bytes(), &hasher))
            return Attempt::Failed;
        return digest_matches(hasher, index, item) ? Attempt::Verified : Attempt::Mismatch;
    };
    for (size_t k = 0; k < count && tried < attempts; ++k) {
        // A paused torrent should not wait for the remaining mirrors' time-outs.
        if (tried > 0 && !still_downloading(runtime, epoch)) break;
        const size_t mirror_index = (rotation.start + k) % count;
        const std::string& mirror = rotation.mirrors[mirror_index];
        if (!mirror_available(runtime, mirror)) continue;
        ++tried;
        const auto started = SteadyClock::now();
        try {
            Attempt outcome = attempt(mirror);
            if (outcome == Attempt::Mismatch && kept.received_bytes > 0 &&
                still_downloading(runtime, epoch)) {
                // The kept blocks (a peer's) may be the wrong ones: the
                // whole piece from the same mirror decides.
                kept = {};
                outcome = attempt(mirror);
            }
            if (outcome == Attempt::Over) break;
            if (outcome != Attempt::Verified) {
                // A request ended by a pause says nothing about the mirror.
                if (!still_downloading(runtime, epoch)) break;
                note_mirror_outcome(runtime, mirror, false);
                continue;
            }
            // Written and published by the writer; the next request need
            // not wait for the disk.
            buffer.submit(index, mirror_report(mirror, speed_of(length, started, 0.02)));
        } catch (const std::bad_alloc&) {
            continue;
        }
        note_mirror_outcome(runtime, mirror, true);
        rotation.start = mirror_index;
        return WebSeedOutcome::Verified;
    }
    // What was kept of the piece stays with the torrent.
    release_piece(runtime, index, epoch, std::move(kept));
    return WebSeedOutcome::Released;
}

namespace {

// Reads consecutive pieces one after another from one response body,
// hashing each as it arrives and handing each verified piece to the writer
// as soon as it is complete.
class BatchReader {
  public:
    BatchReader(HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch,
                const std::vector<uint64_t>& pieces, size_t& done, const std::string& mirror,
                PieceWriter& writer)
        : agent_(agent),
          item_(item),
          runtime_(runtime),
          epoch_(epoch),
          pieces_(pieces),
          done_(done),
          mirror_(mirror),
          buffer_(writer) {}

    bool torrent_stopped() const { return torrent_stopped_; }

    // The body sink; runs inside libcurl, so nothing leaves it by exception.
    bool operator()(std::span<const uint8_t> bytes) {
        try {
            return consume(bytes);
        } catch (...) {
            return false;
        }
    }

  private:
    bool consume(std::span<const uint8_t> bytes) {
        if (!status_checked_) {
            status_checked_ = true;
            if (!status_accepted(agent_.response_status())) return false;
        }
        while (!bytes.empty()) {
            if (done_ == pieces_.size()) return false;  // beyond the range: all we asked for is in
            if (!piece_open_) {
                length_ = claimed_length(item_, pieces_[done_]);
                // Waits while the writer holds every buffer; ends with the run.
                if (!still_downloading(runtime_, epoch_) || !buffer_.take(length_)) {
                    torrent_stopped_ = true;
                    return false;
                }
                hasher_ = Sha1Hasher();
                started_ = SteadyClock::now();
                piece_open_ = true;
            }
            std::vector<uint8_t>& piece = buffer_.bytes();
            const size_t take = std::min<uint64_t>(length_ - piece.size(), bytes.size());
            if (!await_download_tokens(runtime_, epoch_, take)) {
                torrent_stopped_ = true;
                return false;
            }
            piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            hasher_.update(bytes.first(take));
            bytes = bytes.subspan(take);
            if (piece.size() < length_) continue;
            piece_open_ = false;
            const uint64_t index = pieces_[done_];
            if (!digest_matches(hasher_, index, item_)) return false;
            buffer_.submit(index, mirror_report(mirror_, speed_of(length_, started_, 0.015)));
            ++done_;
        }
        return true;
    }

    HttpAgent& agent_;
    const TorrentItem& item_;
    TorrentRuntime& runtime_;
    uint64_t epoch_;
    const std::vector<uint64_t>& pieces_;
    size_t& done_;
    const std::string& mirror_;
    LeasedBuffer buffer_;
    Sha1Hasher hasher_;
    bool status_checked_ = false;
    bool torrent_stopped_ = false;
    bool piece_open_ = false;
    uint64_t length_ = 0;
    SteadyClock::time_point started_{};
};

}  // namespace

size_t batch_fetch(HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime,
                   uint64_t epoch, MirrorRotation& rotation, PieceWriter& writer,
                   const std::vector<uint64_t>& claimed) {
    // Pieces past the end of the payload hold no bytes: published at once,
    // as the single-piece fetch does, so the range covers real bytes only.
    size_t empty = 0;
    std::vector<uint64_t> pieces;
    uint64_t longest = 0;
    for (uint64_t index : claimed) {
        const uint64_t length = claimed_length(item, index);
        if (length == 0) {
            finish_piece(runtime, index, 0, PieceState::Verified, std::nullopt, epoch);
            ++empty;
        } else {
            pieces.push_back(index);
            longest = std::max(longest, length);
        }
    }
    size_t done = 0;
    const size_t count = rotation.mirrors.size();
    // Too long a piece is never held in memory. (A piece without a digest
    // fails its check and ends the attempt there.)
    const bool fetchable = longest <= kMaxPieceBuffer && !item.files.empty();
    const size_t attempts = fetchable ? std::min(count, kMaxMirrorsPerPiece) : 0;
    try {
        size_t tried = 0;
        for (size_t k = 0; k < count && tried < attempts && done < pieces.size(); ++k) {
            if (tried > 0 && !still_downloading(runtime, epoch)) break;
            const size_t mirror_index = (rotation.start + k) % count;
            const std::string& mirror = rotation.mirrors[mirror_index];
            if (!mirror_available(runtime, mirror)) continue;
            ++tried;
            const size_t done_before = done;
            const uint64_t first = saturating_mul(pieces[done], item.piece_length);
            uint64_t sum = 0;
            for (size_t j = done; j < pieces.size(); ++j) sum += claimed_length(item, pieces[j]);
            BatchReader reader(agent, item, runtime, epoch, pieces, done, mirror, writer);
            auto response =
                agent.get(mirror_file_url(mirror, item.files.front().relative_path),
                          range_request(first, first + sum - 1, runtime, epoch),
                          [&reader](std::span<const uint8_t> bytes) { return reader(bytes); });
            if (done == pieces.size()) rotation.start = mirror_index;
            const bool stopped = reader.torrent_stopped() ||
                                 (!response && response.error().kind == HttpErrorKind::Stopped);
            // A piece gained shows the mirror works; an attempt the torrent's
            // stop ended says nothing about it.
            if (done > done_before) {
                note_mirror_outcome(runtime, mirror, true);
            } else if (!stopped) {
                note_mirror_outcome(runtime, mirror, false);
            }
            if (stopped) break;
        }
    } catch (const std::bad_alloc&) {
        // The pieces not done are released below.
    }
    for (size_t j = done; j < pieces.size(); ++j) {
        finish_piece(runtime, pieces[j], claimed_length(item, pieces[j]), PieceState::Pending,
                     std::nullopt, epoch);
    }
    return empty + done;
}

void webseed_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int task_number,
                  uint64_t epoch) {
    if (item.web_seeds.empty() || item.files.empty() || !runtime) return;
    try {
        HttpAgent agent(runtime->settings->guards, runtime->binding.get());
        // Joined when the loop ends: whatever it holds is written (or
        // refused, after a pause) before the task's thread ends.
        PieceWriter writer(item, *runtime, epoch, writer_buffer_count(item.piece_length));
        MirrorRotation rotation{rank_mirrors(item.web_seeds), 0};
        rotation.start = start_mirror_index(task_number, rotation.mirrors.size());
        const size_t claim_count = item.files.size() == 1 ? kWebSeedBatchPieces : 1;
        {
            const WebSeedTimings& timings = runtime->settings->webseed;
            RuntimeLock lock(*runtime);
            if (!lock.ok()) return;
            runtime->mirror_backoff.base = timings.mirror_backoff_base;
            runtime->mirror_backoff.cap = timings.mirror_backoff_cap;
        }
        // The task ends when it has nothing to do for now, giving its place
        // back; the worker's pass starts it again once there is.
        while (still_downloading(*runtime, epoch)) {
            const WebSeedTimings& timings = runtime->settings->webseed;
            // The tied interface is gone: no mirror is failed for it meanwhile.
            if (runtime->binding && runtime->binding->missing()) break;
            // Every mirror waiting out its back-off: claim nothing meanwhile,
            // so peers keep the pieces.
            if (backoff_wait(*runtime, rotation.mirrors).count() > 0) break;
            // A piece received in part comes alone, with its blocks: only
            // the missing ones are fetched.
            PartialPiece kept;
            const std::vector<uint64_t> claimed = claim_pieces(*runtime, claim_count, epoch, &kept);
            if (claimed.empty()) break;
            // The next request goes out at once while the writer is still
            // busy with the pieces of this one.
            if (claimed.size() == 1) {
                if (single_piece_fetch(agent, item, *runtime, epoch, rotation, writer,
                                       claimed.front(),
                                       std::move(kept)) == WebSeedOutcome::Released ||
                    writer.take_write_failure()) {
                    pause_unless_stopped(*runtime, epoch, timings.single_release_sleep);
                }
            } else if (batch_fetch(agent, item, *runtime, epoch, rotation, writer, claimed) <
                           claimed.size() ||
                       writer.take_write_failure()) {
                pause_unless_stopped(*runtime, epoch, timings.batch_release_sleep);
            }
        }
    } catch (...) {
        // A task that fails this way just ends; the worker drops it silently.
    }
}

}  // namespace velmora
