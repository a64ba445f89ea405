#include "bt_engine/peer/loop_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "bt_engine/torrent/peer_encryption.hpp"
#include "bt_engine/torrent/task_settings.hpp"

namespace velmora {

namespace {

using Clock = SteadyClock;
using namespace std::chrono_literals;

// A pause or removal is seen by a connecting attempt within this.
constexpr std::chrono::milliseconds kStopPoll{250};
// At most this much output is encrypted ahead of what the socket takes.
constexpr size_t kMaxEncryptedAhead = 64 * 1024;

std::atomic<size_t> g_sessions{0};

// What a session's disk jobs need, shared by them: it outlives the session
// while a job runs, and counts as a writer of the runtime meanwhile (a
// removal deletes the files only after the last write).
struct DiskContext {
    std::shared_ptr<TorrentRuntime> runtime;
    std::shared_ptr<const TorrentItem> item;
    ServedFiles served;
    DiskJobs* disk = nullptr;
    bool counted = false;

    DiskContext(std::shared_ptr<TorrentRuntime> r, std::shared_ptr<const TorrentItem> i,
                ServedFiles s, DiskJobs* d)
        : runtime(std::move(r)), item(std::move(i)), served(std::move(s)), disk(d) {
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return;
        ++runtime->writer_threads;
        counted = true;
    }
    ~DiskContext() {
        if (!counted) return;
        RuntimeLock lock(*runtime);
        --runtime->writer_threads;
    }
    DiskContext(const DiskContext&) = delete;
    DiskContext& operator=(const DiskContext&) = delete;
};

void make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes what the socket takes of `queue` past `sent`; empties the queue
// once all of it is out. False on a failed write.
bool send_queued(SocketStream& socket, std::vector<uint8_t>& queue, size_t& sent) {
    while (sent < queue.size()) {
        auto written = socket.write_some(std::span(queue).subspan(sent));
        if (!written) return false;
        if (*written == 0) return true;
        sent += *written;
    }
    queue.clear();
    sent = 0;
    return true;
}

// One exchange on the loop. Held by its watch handler and its timer; the
// last of them to go destroys it.
class LoopSession : public std::enable_shared_from_this<LoopSession> {
  public:
    LoopSession(EventLoop& loop, LoopConnection connection, LoopExchange exchange)
        : loop_(loop),
          socket_(std::move(connection.socket)),
          cipher_(connection.cipher),
          waiting_input_(std::move(connection.already_read)),
          ex_(std::move(exchange)) {
        ++g_sessions;
    }
    ~LoopSession() {
        // The loop stopped with the session still on it.
        if (!closed_) close(SessionEnd::PeerClosed);
        --g_sessions;
    }
    LoopSession(const LoopSession&) = delete;
    LoopSession& operator=(const LoopSession&) = delete;

    void start() {
        make_non_blocking(socket_.fd());
        socket_.send_without_delay();
        DiskJobs& disk = ex_.disk ? *ex_.disk : inline_disk_jobs();
        if (ex_.pool) {
            ex_.setup.asynchronous_disk = true;
            disk_ = std::make_shared<DiskContext>(ex_.runtime, ex_.item, ex_.setup.served, &disk);
        }
        exchange_.emplace(*ex_.runtime, ex_.setup, disk);
        const auto now = Clock::now();
        exchange_->start(now);
        std::weak_ptr<LoopSession> weak = weak_from_this();
        auto watched = loop_.watch(socket_.fd(), false, false, [weak](Readiness ready) {
            if (auto self = weak.lock()) self->guarded([&] { self->on_ready(ready); });
        });
        if (!watched) {
            exchange_->on_write_failed();
            close(*exchange_->end());
            return;
        }
        watch_ = *watched;
        watching_ = true;
        // The handler holds only a weak reference: the timer's job keeps the
        // session alive between events (there is always one), so a loop
        // that stops drops the last reference and the session closes.
        guarded([&] {
            feed_waiting(now);
            pump(now);
        });
    }

  private:
    template <typename Step>
    void guarded(Step&& step) {
        if (closed_) return;
        try {
            step();
        } catch (const std::bad_alloc&) {
            close(SessionEnd::OutOfMemory);
        }
    }

    // Bytes read with the handshakes go in before the socket is read.
    void feed_waiting(Clock::time_point now) {
        while (waited_used_ < waiting_input_.size() && exchange_->wants_read() &&
               !exchange_->end()) {
            const size_t n = std::min(kExchangeReadChunk, waiting_input_.size() - waited_used_);
            exchange_->on_bytes(std::span(waiting_input_).subspan(waited_used_, n), now);
            waited_used_ += n;
        }
        if (waited_used_ == waiting_input_.size()) {
            waiting_input_.clear();
            waiting_input_.shrink_to_fit();
            waited_used_ = 0;
        }
    }
    bool input_waiting() const { return waited_used_ < waiting_input_.size(); }

    void on_ready(Readiness ready) {
        const auto now = Clock::now();
        if (ready.writable || ready.hung_up) {
            if (!write_pending(now, false)) exchange_->on_write_failed();
        }
        if (!exchange_->end() && (ready.readable || ready.hung_up)) {
            if (exchange_->wants_read() && !input_waiting()) {
                read_once(now);
            } else if (ready.hung_up && remote_closed_) {
                // Both directions are gone: nothing asked can be answered.
                exchange_->on_write_failed();
            } else if (ready.hung_up && !exchange_->wants_read()) {
                remote_closed_ = true;
                exchange_->on_closed(now);
            }
        }
        pump(now);
    }

    void read_once(Clock::time_point now) {
        chunk_.resize(kExchangeReadChunk);
        auto got = socket_.read_some(chunk_);
        if (!got) {
            remote_closed_ = true;
            exchange_->on_closed(now);
            return;
        }
        if (*got == 0) return;
        auto bytes = std::span(chunk_).first(*got);
        if (cipher_) cipher_->decrypt(bytes);
        exchange_->on_bytes(bytes, now);
    }

    // Hands the exchange's disk work to the pool; each answer comes back
    // on the loop (dropped when the session is gone by then).
    void submit_disk(bool closing) {
        if (!disk_) return;
        for (DiskRequest& request : exchange_->take_disk_requests()) {
            if (closing && !request.check) continue;
            auto shared = std::make_shared<DiskRequest>(std::move(request));
            std::weak_ptr<LoopSession> weak = weak_from_this();
            auto job = [shared, context = disk_, &loop = loop_, weak] {
                DiskAnswer answer = run_disk_request(*shared, *context->disk, context->served,
                                                     context->item.get(), *context->runtime);
                loop.post([weak, answer = std::make_shared<DiskAnswer>(std::move(answer))] {
                    if (auto self = weak.lock())
                        self->guarded([&] { self->on_disk(std::move(*answer)); });
                });
            };
            if (!ex_.pool->submit(job)) {
                // The pool has stopped: a piece is checked here all the same.
                if (shared->check)
                    (void)run_disk_request(*shared, *disk_->disk, disk_->served, disk_->item.get(),
                                           *disk_->runtime);
            }
        }
    }

    void on_disk(DiskAnswer answer) {
        const auto now = Clock::now();
        exchange_->on_disk_answer(std::move(answer), now);
        pump(now);
    }

    void on_timer() {
        timer_set_ = false;
        const auto now = Clock::now();
        exchange_->on_time(now);
        feed_waiting(now);
        pump(now);
    }

    // Writes what the socket takes; again while it takes everything and the
    // exchange has more. False on a failed write.
    bool write_pending(Clock::time_point now, bool once) {
        for (;;) {
            if (!send_encrypted()) return false;
            if (encrypted_sent_ < encrypted_.size()) return true;
            const auto out = exchange_->pending_output();
            if (out.empty()) return true;
            size_t taken = 0;
            if (cipher_) {
                taken = std::min(out.size(), kMaxEncryptedAhead);
                encrypted_.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(taken));
                encrypted_sent_ = 0;
                cipher_->encrypt(encrypted_);
                if (!send_encrypted()) return false;
            } else {
                auto written = socket_.write_some(out);
                if (!written) return false;
                taken = *written;
            }
            if (taken == 0) return true;
            exchange_->consume_output(taken, now);
            if (once || taken < out.size() || encrypted_sent_ < encrypted_.size() ||
                exchange_->end()) {
                return true;
            }
        }
    }

    bool send_encrypted() { return send_queued(socket_, encrypted_, encrypted_sent_); }

    // After every event: write, then follow the machine's wishes (read
    // interest, write interest while output waits, one timer).
    void pump(Clock::time_point now) {
        submit_disk(false);
        if (!exchange_->end() && !write_pending(now, false)) exchange_->on_write_failed();
        feed_waiting(now);
        submit_disk(false);
        if (exchange_->end()) {
            close(*exchange_->end());
            return;
        }
        const bool want_read = exchange_->wants_read() && !input_waiting() && !remote_closed_;
        const bool want_write =
            !exchange_->pending_output().empty() || encrypted_sent_ < encrypted_.size();
        if (want_read != want_read_ || want_write != want_write_) {
            loop_.set_interest(watch_, want_read, want_write);
            want_read_ = want_read;
            want_write_ = want_write;
        }
        const auto deadline = exchange_->next_deadline();
        if (!timer_set_ || deadline != timer_at_) {
            if (timer_set_) loop_.cancel(timer_);
            timer_at_ = deadline;
            timer_set_ = true;
            timer_ = loop_.run_at(deadline, [self = shared_from_this()] {
                self->guarded([&] { self->on_timer(); });
            });
        }
    }

    void close(SessionResult end) {
        if (closed_) return;
        closed_ = true;
        if (exchange_) {
            // Cancels and answers already queued, without waiting.
            if (exchange_->end()) {
                (void)write_pending(Clock::now(), true);
                end = *exchange_->end();
            }
            submit_disk(true);
            exchange_.reset();  // gives back what it still holds
        }
        if (watching_) loop_.unwatch(watch_);
        watching_ = false;
        if (timer_set_) loop_.cancel(timer_);
        timer_set_ = false;
        socket_.close();
        LoopSessionDone done = std::move(ex_.done);
        ex_.done = nullptr;
        if (done) {
            try {
                done(end);
            } catch (...) {
            }
        }
    }

    EventLoop& loop_;
    SocketStream socket_;
    std::optional<MseCipher> cipher_;
    std::vector<uint8_t> waiting_input_;
    size_t waited_used_ = 0;
    LoopExchange ex_;
    std::optional<PeerExchange> exchange_;
    std::shared_ptr<DiskContext> disk_;
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> encrypted_;  // encrypted, not yet taken by the socket
    size_t encrypted_sent_ = 0;
    EventLoop::WatchId watch_ = 0;
    bool watching_ = false;
    bool want_read_ = false;
    bool want_write_ = false;
    EventLoop::TimerId timer_ = 0;
    bool timer_set_ = false;
    Clock::time_point timer_at_{};
    bool remote_closed_ = false;
    bool closed_ = false;
};

// ---- Outgoing ----

// Connect, handshakes and checks of one outgoing session, then the
// exchange. Kept alive by its watch handler's and timer's references.
class OutgoingAttempt : public std::enable_shared_from_this<OutgoingAttempt> {
  public:
    OutgoingAttempt(EventLoop& loop, std::shared_ptr<const TorrentItem> item,
                    std::shared_ptr<TorrentRuntime> runtime, uint64_t epoch, PeerId peer_id,
                    SocketAddress address, DiskJobs* disk, std::shared_ptr<DiskPool> pool)
        : loop_(loop),
          item_(std::move(item)),
          runtime_(std::move(runtime)),
          epoch_(epoch),
          peer_id_(peer_id),
          address_(address),
          disk_(disk),
          pool_(std::move(pool)) {}
    ~OutgoingAttempt() {
        // The loop stopped before the attempt ended.
        if (!reported_) report(SessionEnd::TorrentStopped);
    }
    OutgoingAttempt(const OutgoingAttempt&) = delete;
    OutgoingAttempt& operator=(const OutgoingAttempt&) = delete;

    void start() {
        generation_ = attempt_generation(*runtime_);
        if (address_.is_loopback() && !runtime_->settings->guards.loopback_peers()) {
            report(SessionEnd::Banned);  // never tried: forgotten
            return;
        }
        bool dht = false;
        {
            RuntimeLock lock(*runtime_);
            dht = lock.ok() && runtime_->dht_enabled;
        }
        ours_ = build_handshake(item_->info_hash_bytes, peer_id_, dht);
        PeerEncryption* encryption = runtime_->encryption.get();
        plan_ = encryption ? encryption->plan(address_) : ConnectPlan{};
        begin(plan_.first);
    }

  private:
    enum class Phase : uint8_t { Connecting, Greeting, Done };

    bool stopped() const { return !run_current(*runtime_, epoch_, true); }

    void begin(WireForm form) {
        form_ = form;
        phase_ = Phase::Connecting;
        mse_.reset();
        out_.clear();
        out_sent_ = 0;
        in_.clear();
        cipher_.reset();
        deadline_ = Clock::now() + runtime_->settings->peer.connect_timeout;
        bool connected = false;
        auto started = SocketStream::start_connect(address_, runtime_->binding.get(), connected);
        if (!started) return fail_attempt(started.error(), false);
        socket_ = std::move(*started);
        std::weak_ptr<OutgoingAttempt> weak = weak_from_this();
        auto watched = loop_.watch(socket_.fd(), false, true, [weak](Readiness ready) {
            if (auto self = weak.lock()) self->guarded([&] { self->on_ready(ready); });
        });
        if (!watched) return fail_attempt(SessionError::ConnectTimeout, false);
        watch_ = *watched;
        watching_ = true;
        if (connected) {
            on_connected();
        } else {
            set_timer();
        }
    }

    template <typename Step>
    void guarded(Step&& step) {
        if (phase_ == Phase::Done) return;
        try {
            step();
        } catch (const std::bad_alloc&) {
            end_attempt();
            report(SessionEnd::OutOfMemory);
        }
    }

    void set_timer() {
        if (timer_set_) loop_.cancel(timer_);
        timer_set_ = true;
        const auto when = std::min(deadline_, Clock::now() + kStopPoll);
        timer_ = loop_.run_at(
            when, [self = shared_from_this()] { self->guarded([&] { self->on_timer(); }); });
    }

    void on_timer() {
        timer_set_ = false;
        if (stopped()) {
            end_attempt();
            return report(SessionEnd::TorrentStopped);
        }
        if (Clock::now() >= deadline_) {
            if (phase_ == Phase::Connecting)
                return fail_attempt(SessionError::ConnectTimeout, false);
            // The remote fell silent before its handshake.
            return fail_attempt(out_sent_ < out_.size() ? SessionError::HandshakeSendFailed
                                                        : SessionError::HandshakeReceiveFailed,
                                !past_mse_ || form_ == WireForm::Plaintext);
        }
        set_timer();
    }

    void on_ready(Readiness ready) {
        if (phase_ == Phase::Connecting) {
            int error = 0;
            socklen_t error_length = sizeof error;
            if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 ||
                error != 0 || (ready.hung_up && !ready.writable)) {
                return fail_attempt(SessionError::ConnectTimeout, false);
            }
            if (!ready.writable) return;
            return on_connected();
        }
        if (ready.writable && !flush()) {
            return fail_attempt(SessionError::HandshakeSendFailed, true);
        }
        if (ready.readable || ready.hung_up) read_greeting();
        if (phase_ == Phase::Greeting) update_interest();
    }

    void on_connected() {
        phase_ = Phase::Greeting;
        socket_.send_without_delay();
        // One deadline for the whole greeting, however the remote paces it.
        deadline_ = Clock::now() + runtime_->settings->peer.io_timeout;
        if (form_ == WireForm::Encrypted) {
            const uint32_t methods = runtime_->encryption ? runtime_->encryption->crypto_methods()
                                                          : kCryptoRc4 | kCryptoPlaintext;
            mse_.emplace(MseHandshake::initiator(item_->info_hash_bytes, methods,
                                                 {ours_.begin(), ours_.end()},
                                                 mse_system_random()));
            out_ = mse_->start();
        } else {
            out_.assign(ours_.begin(), ours_.end());
        }
        if (!flush()) return fail_attempt(SessionError::HandshakeSendFailed, true);
        update_interest();
        set_timer();
    }

    bool flush() { return send_queued(socket_, out_, out_sent_); }

    void update_interest() { loop_.set_interest(watch_, true, out_sent_ < out_.size()); }

    void read_greeting() {
        std::array<uint8_t, 4096> chunk{};
        auto got = socket_.read_some(chunk);
        if (!got) {
            return fail_attempt(SessionError::HandshakeReceiveFailed,
                                !past_mse_ || form_ == WireForm::Plaintext);
        }
        if (*got == 0) return;
        auto bytes = std::span(chunk).first(*got);
        if (mse_ && !past_mse_) {
            std::vector<uint8_t> answer;
            const MseState state = mse_->feed(bytes, answer);
            out_.insert(out_.end(), answer.begin(), answer.end());
            if (!flush()) return fail_attempt(SessionError::HandshakeSendFailed, true);
            if (state == MseState::Failed)
                return fail_attempt(SessionError::HandshakeReceiveFailed, true);
            if (state != MseState::Done) return;
            past_mse_ = true;
            cipher_ = mse_->take_cipher();
            in_ = mse_->take_payload();
        } else {
            if (cipher_) cipher_->decrypt(bytes);
            in_.insert(in_.end(), bytes.begin(), bytes.end());
        }
        if (in_.size() < kHandshakeSize) return;
        std::copy_n(in_.begin(), kHandshakeSize, theirs_.begin());
        in_.erase(in_.begin(), in_.begin() + kHandshakeSize);
        if (auto checked = check_handshake(theirs_, item_->info_hash_bytes); !checked)
            return fail_attempt(checked.error(), false);
        // Our own bytes may still wait: an exchange starts with none kept.
        if (out_sent_ < out_.size() && !flush())
            return fail_attempt(SessionError::HandshakeSendFailed, false);
        if (out_sent_ < out_.size()) return fail_attempt(SessionError::HandshakeSendFailed, false);
        handshaken();
    }

    void handshaken() {
        if (runtime_->encryption) runtime_->encryption->remember(address_, form_);
        const PeerId remote_id = handshake_peer_id(theirs_);
        {
            RuntimeLock lock(*runtime_);
            if (!lock.ok()) {
                end_attempt();
                return report(SessionEnd::TorrentStopped);
            }
            // A peer reached at a second address (or connected to us
            // meanwhile) keeps the connection it has.
            if (remote_id == peer_id_ || !add_remote_peer_id(*runtime_, remote_id)) {
                end_attempt();
                return report(fail(SessionError::DuplicatePeer));
            }
        }
        LoopConnection connection;
        connection.socket = std::move(socket_);
        if (cipher_ && cipher_->encrypted()) connection.cipher = *cipher_;
        connection.already_read = std::move(in_);
        const bool encrypted = connection.cipher.has_value();
        end_attempt();
        LoopExchange exchange;
        exchange.runtime = runtime_;
        exchange.item = item_;
        exchange.disk = disk_;
        exchange.pool = pool_;
        exchange.setup = outgoing_exchange_setup(
            *item_, *runtime_,
            SessionPeer{address_.to_string(), client_name_from_peer_id(remote_id), encrypted,
                        address_.ip_text()},
            epoch_, handshake_has_extensions(theirs_));
        handed_over_ = true;
        exchange.done = [self = shared_from_this(), remote_id](const SessionResult& end) {
            {
                RuntimeLock lock(*self->runtime_);
                if (lock.ok()) remove_remote_peer_id(*self->runtime_, remote_id);
            }
            self->report(end);
        };
        start_loop_exchange(loop_, std::move(connection), std::move(exchange));
    }

    // This attempt's socket and watch go; the session ends, or the other
    // form is tried when it may help.
    void fail_attempt(SessionError error, bool retry_may_help) {
        end_attempt();
        if (retry_may_help && !retried_ && plan_.retry && !stopped()) {
            retried_ = true;
            begin(*plan_.retry);
            return;
        }
        if (error != SessionError::ConnectTimeout && stopped())
            return report(SessionEnd::TorrentStopped);
        report(velmora::fail(error));
    }

    void end_attempt() {
        if (watching_) loop_.unwatch(watch_);
        watching_ = false;
        if (timer_set_) loop_.cancel(timer_);
        timer_set_ = false;
        if (!handed_over_) socket_.close();
        phase_ = Phase::Done;
    }

    void report(const SessionResult& end) {
        if (reported_) return;
        reported_ = true;
        phase_ = Phase::Done;
        const SessionResult outcome = attempt_outcome(*runtime_, generation_, end);
        RuntimeLock lock(*runtime_);
        if (lock.ok()) {
            report_outgoing_attempt(*runtime_, address_, outcome,
                                    runtime_->settings->peer.return_delay);
            --runtime_->writer_threads;
        }
    }

    EventLoop& loop_;
    std::shared_ptr<const TorrentItem> item_;
    std::shared_ptr<TorrentRuntime> runtime_;
    const uint64_t epoch_;
    const PeerId peer_id_;
    const SocketAddress address_;
    DiskJobs* disk_;
    std::shared_ptr<DiskPool> pool_;
    uint64_t generation_ = 0;
    Handshake ours_{};
    Handshake theirs_{};
    ConnectPlan plan_;
    WireForm form_ = WireForm::Plaintext;
    bool retried_ = false;
    Phase phase_ = Phase::Connecting;
    SocketStream socket_;
    std::optional<MseHandshake> mse_;
    bool past_mse_ = false;
    std::optional<MseCipher> cipher_;
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
    std::vector<uint8_t> in_;  // payload bytes read, decrypted
    Clock::time_point deadline_{};
    EventLoop::WatchId watch_ = 0;
    bool watching_ = false;
    EventLoop::TimerId timer_ = 0;
    bool timer_set_ = false;
    bool handed_over_ = false;
    bool reported_ = false;
};

}  // namespace

void start_loop_exchange(EventLoop& loop, LoopConnection connection, LoopExchange exchange) {
    auto session = std::make_shared<LoopSession>(loop, std::move(connection), std::move(exchange));
    session->start();
}

size_t loop_session_count() {
    return g_sessions.load();
}

bool open_loop_peer_session(EventLoop& loop, std::shared_ptr<const TorrentItem> item,
                            std::shared_ptr<TorrentRuntime> runtime, uint64_t epoch,
                            const PeerId& peer_id, DiskJobs* disk, std::shared_ptr<DiskPool> pool) {
    SocketAddress address;
    {
        RuntimeLock lock(*runtime);
        if (!lock.ok() || !take_outgoing_candidate(*runtime, epoch, address)) return false;
        // It may write pieces: a removal deletes the files only after it ends.
        ++runtime->writer_threads;
    }
    auto attempt = std::make_shared<OutgoingAttempt>(
        loop, std::move(item), std::move(runtime), epoch, peer_id, address, disk, std::move(pool));
    // A post after the loop stopped is dropped: the attempt's destructor
    // then gives the candidate back.
    loop.post([attempt] { attempt->start(); });
    return true;
}

}  // namespace velmora
