#include "app/state_saver.hpp"

#include <memory>
#include <utility>

namespace velmora {

StateSaver::StateSaver(SaveOptions options)
    : background_(options.in_background), writer_(std::move(options.writer)) {
    if (!writer_) writer_ = [](const StateSnapshot& snapshot) { return write_state(snapshot); };
    if (background_) thread_ = std::thread([this] { run(); });
}

StateSaver::~StateSaver() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

StateSnapshot StateSaver::snapshot(const AppSettings& settings,
                                   std::vector<TorrentItem>& torrents) {
    StateSnapshot out;
    out.state.settings = settings;
    out.state.torrents.reserve(torrents.size());
    out.digests.reserve(torrents.size());
    std::unordered_map<std::string, CachedDigests> next;
    next.reserve(torrents.size());
    for (TorrentItem& item : torrents) {
        // Copy the record without its digests: they are lent out and put
        // back, even when the copy fails.
        struct Lend {
            TorrentItem& item;
            std::vector<InfoHashBytes> hashes;
            ~Lend() { item.piece_hashes = std::move(hashes); }
        } lend{item, std::move(item.piece_hashes)};
        out.state.torrents.push_back(item);
        const std::vector<InfoHashBytes>& hashes = lend.hashes;

        // The digests of a record change only when it is rebuilt, which
        // gives it a new vector (and forget_digests is called); the size and
        // the first and last digests are checked as well.
        CachedDigests entry;
        if (auto found = digest_cache_.find(item.id); found != digest_cache_.end()) {
            const CachedDigests& cached = found->second;
            if (cached.data == hashes.data() && cached.size == hashes.size() &&
                (hashes.empty() ||
                 (cached.first == hashes.front() && cached.last == hashes.back()))) {
                entry = cached;
            }
        }
        if (!entry.shared) {
            entry.data = hashes.data();
            entry.size = hashes.size();
            if (!hashes.empty()) {
                entry.first = hashes.front();
                entry.last = hashes.back();
            }
            entry.shared = std::make_shared<const std::vector<InfoHashBytes>>(hashes);
        }
        out.digests.push_back(entry.shared);
        next.try_emplace(item.id, std::move(entry));
    }
    digest_cache_ = std::move(next);
    return out;
}

Result<void> StateSaver::write_guarded(const StateSnapshot& snapshot) {
    try {
        return writer_(snapshot);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

bool StateSaver::busy() const {
    std::lock_guard lock(mutex_);
    return writing_ || job_.has_value();
}

void StateSaver::start(StateSnapshot snapshot, uint64_t change_count) {
    if (!background_) {
        Result<void> result = write_guarded(snapshot);
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{change_count, std::move(result)};
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(snapshot);
        job_count_ = change_count;
    }
    wake_.notify_all();
}

std::optional<StateSaver::Outcome> StateSaver::take_outcome() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
}

void StateSaver::wait_idle() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !writing_ && !job_; });
}

void StateSaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || job_.has_value(); });
        // A job handed over before the stop is still written.
        if (!job_) return;
        StateSnapshot snapshot = std::move(*job_);
        job_.reset();
        const uint64_t count = job_count_;
        writing_ = true;
        lock.unlock();
        Result<void> result = write_guarded(snapshot);
        // The snapshot's memory goes back here, not on the interface thread.
        snapshot = {};
        lock.lock();
        writing_ = false;
        outcome_ = Outcome{count, std::move(result)};
        wake_.notify_all();
    }
}

}  // namespace velmora
