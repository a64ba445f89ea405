// Peer connections on the network event loop (net/event_loop.hpp): no
// thread per connection. A session on the loop is a non-blocking socket,
// the payload stream's cipher when the encrypted handshake chose RC4, and
// the exchange's state machine (peer_exchange.hpp):
//
//   - the socket is read into the machine while it wants_read, written
//     whenever output waits (write interest only then), and one timer is set
//     at the machine's next_deadline, so every wait of the exchange (block,
//     write, idle, choke, status poll) runs on the loop's timers;
//   - the status poll (at most status_poll, 250 ms) sees a pause, removal,
//     ban or interface change and ends the session; the socket is closed
//     on the loop at once;
//   - once the machine's end is set, its last output is written once
//     without waiting, the socket is closed and `done` runs on the loop.
//
// Every function here runs on the loop's thread unless it says otherwise.
// The exchange takes the runtime lock in short sections only; disk work
// goes to the disk pool handed in (or runs inline without one). Disk work
// still running when its session ends finishes all the same (a checked
// piece is settled) and counts as a writer of the runtime until then.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bt_engine/net/event_loop.hpp"
#include "bt_engine/peer/peer_exchange.hpp"
#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/storage/disk_pool.hpp"
#include "bt_engine/wire/mse_handshake.hpp"

namespace velmora {

// A connection whose handshakes are done, handed to the loop.
struct LoopConnection {
    SocketStream socket;  // connected; made non-blocking if it is not
    // The payload stream's cipher after an encrypted handshake (one that
    // selected plaintext encrypts nothing); none after a plaintext one.
    std::optional<MseCipher> cipher;
    // Payload bytes already read past the handshakes, decrypted.
    std::vector<uint8_t> already_read;
};

// Runs once on the loop's thread with the session's end, after its socket
// is closed (also when the loop stops first: then as PeerClosed).
using LoopSessionDone = std::function<void(const SessionResult& end)>;

struct LoopExchange {
    std::shared_ptr<TorrentRuntime> runtime;
    // As for run_exchange; setup.item must stay valid while the session
    // runs: point it into `item`, which the session keeps.
    ExchangeSetup setup;
    std::shared_ptr<const TorrentItem> item;
    // Null: inline_disk_jobs(). Must outlive the session and its disk work.
    DiskJobs* disk = nullptr;
    // The disk work runs on this pool and its answers come back on the
    // loop (reads in order, a finished piece stays being finished until
    // its check); null: on the loop's thread, inside the exchange's calls.
    std::shared_ptr<DiskPool> pool;
    LoopSessionDone done;
};

// Loop thread. Starts the exchange over `connection`: greets the remote
// and runs until its end. Accepted connections and outgoing ones past
// their handshakes alike: what the session held in the runtime besides the
// exchange's own (a connection, a peer id, a writer count, a candidate's
// outcome) is the caller's to give back in `done`.
void start_loop_exchange(EventLoop& loop, LoopConnection connection, LoopExchange exchange);

// Sessions currently on the loop (tests; any thread).
size_t loop_session_count();

// Any thread. Takes the next due candidate of the torrent with one of its
// connections, one of the process's and an attempt (as a peer task does),
// and starts the outgoing session on the loop: a non-blocking connect tied
// to the runtime's binding, the plaintext or encrypted handshake as the
// encryption policy plans it (a second attempt in the other form when the
// first was not answered), the remote's handshake checked, the peer id
// checked against the torrent's sessions, then the exchange. Each attempt's
// connect ends within connect_timeout and its handshakes within io_timeout
// after it; a pause or removal ends it at the next quarter second. The
// outcome goes to the candidate list as a peer task's does. False: nothing
// was due, or no connection or attempt was free.
bool open_loop_peer_session(EventLoop& loop, std::shared_ptr<const TorrentItem> item,
                            std::shared_ptr<TorrentRuntime> runtime, uint64_t epoch,
                            const PeerId& peer_id, DiskJobs* disk = nullptr,
                            std::shared_ptr<DiskPool> pool = nullptr);

}  // namespace velmora
