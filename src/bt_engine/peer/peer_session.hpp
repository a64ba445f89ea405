// Outgoing peer wire sessions. Each active torrent runs peer tasks (thread
// bodies started by the torrent worker through TaskSeams::peer_task): the
// first kResidentPeerTasks for as long as the torrent runs, more on demand
// while candidates are due (those end once none is). A task takes the next
// due address from the runtime's CandidateList with one of the torrent's
// connections (kMaxTorrentConnections) and one of the process's, and one of
// the process's attempts per second; it connects, handshakes and runs the
// exchange of peer_exchange.hpp for as long as the session is useful. A
// remote peer id already connected to the torrent is closed after the
// handshake. The outcome goes back to the list: a clean end is tried again
// after return_delay, a failure backs off, a fault forgets the address.
// Tasks share only the runtime, through short locked sections never held
// across network or disk I/O.
//
// SocketStream is the TCP connection every session (outgoing and incoming)
// reads and writes through: non-blocking, close-on-exec, every wait bounded
// by poll; the timeout of a blocking call bounds the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bt_engine/net/network_binding.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "bt_engine/peer/peer_exchange.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "model/records.hpp"

namespace velmora {

// A connected TCP socket. Owns the descriptor; move-only.
class SocketStream : public PeerStream {
  public:
    SocketStream() = default;
    explicit SocketStream(int fd) : fd_(fd) {}
    ~SocketStream() override;
    SocketStream(SocketStream&& other) noexcept;
    SocketStream& operator=(SocketStream&& other) noexcept;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    // Any failure, time-out included, is ConnectTimeout. `stopped` is
    // asked every quarter second; true gives up at once. With a binding the
    // socket is tied to its interface first, or not connected at all.
    static Result<SocketStream, SessionError> connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout,
                                                      const std::function<bool()>& stopped = {},
                                                      const NetworkBinding* binding = nullptr);
    // The same socket with its connect only started: `connected` when it
    // completed at once, else it is in progress.
    static Result<SocketStream, SessionError> start_connect(const SocketAddress& address,
                                                            const NetworkBinding* binding,
                                                            bool& connected);

    // `timeout` bounds the whole call, however the bytes trickle in or out.
    bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) override;
    bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) override;
    StreamReadiness wait(bool want_read, bool want_write,
                         std::chrono::milliseconds timeout) override;
    std::optional<size_t> read_some(std::span<uint8_t> out) override;
    std::optional<size_t> write_some(std::span<const uint8_t> bytes) override;

    // Sends small messages (requests, the tail of a block) at once instead of
    // holding them for the remote's acknowledgement.
    void send_without_delay();

    bool is_open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void close();

  private:
    UniqueFd fd_;
};

// Tasks numbered below this wait for addresses while nothing is due; the
// others end then.
inline constexpr int kResidentPeerTasks = 6;

// Thread body: takes addresses until the torrent is neither Downloading
// nor Seeding (or, for a task numbered kResidentPeerTasks or above, until
// no address is due or no connection is free). Loopback addresses are
// forgotten unless the runtime's guards allow loopback peers. `epoch` is
// the runtime's run epoch the task was started under; the task ends once
// it changes.
void peer_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int task_number,
               uint64_t epoch);

// Under the runtime lock: the next due candidate with a connection of the
// torrent and of the process and one of the process's attempts; false when
// none is due or free.
bool take_outgoing_candidate(TorrentRuntime& runtime, uint64_t epoch, SocketAddress& address);
// Under the runtime lock: gives back the attempt's connection and tells the
// candidate list its outcome (a clean end tried again after return_delay,
// a failure backs off, a fault forgets the address).
void report_outgoing_attempt(TorrentRuntime& runtime, const SocketAddress& address,
                             const SessionResult& end, std::chrono::milliseconds return_delay);
// The binding's generation as an attempt starts (0 without a binding).
uint64_t attempt_generation(const TorrentRuntime& runtime);
// What the candidate list is told of an attempt that started at
// `generation`: InterfaceChanged when the tied interface went away under
// it, since the socket's error then says nothing of the peer.
SessionResult attempt_outcome(const TorrentRuntime& runtime, uint64_t generation,
                              const SessionResult& end);

// One session with one address: connect, handshake, exchange. A remote
// already connected to the torrent (or ourselves) fails as DuplicatePeer.
SessionResult run_peer_session(const TorrentItem& item, TorrentRuntime& runtime,
                               const SocketAddress& address, const PeerId& peer_id, uint64_t epoch);

// The exchange after the handshake, over any stream (fuzzers feed memory),
// with the exchange limits of the runtime's settings. `remote_extensions`: the
// remote's handshake set the extension-protocol bit.
SessionResult run_session_exchange(PeerStream& stream, const TorrentItem& item,
                                   TorrentRuntime& runtime, const SessionPeer& peer, uint64_t epoch,
                                   bool remote_extensions = false);
// What an outgoing exchange starts with, on either driver.
ExchangeSetup outgoing_exchange_setup(const TorrentItem& item, const TorrentRuntime& runtime,
                                      const SessionPeer& peer, uint64_t epoch,
                                      bool remote_extensions);

// Answers one request for a Verified piece with one piece message, reading
// only the requested block. A block that cannot be read fails as
// PieceReadFailed.
Result<void, SessionError> serve_request(PeerStream& stream, const TorrentItem& item,
                                         TorrentRuntime& runtime, uint32_t index, uint32_t begin,
                                         uint32_t length, std::chrono::milliseconds io_timeout);

}  // namespace velmora
