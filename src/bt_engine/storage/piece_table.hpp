// The piece table of one torrent: the state of every piece, the blocks kept
// of pieces received in part, how many connected peers hold each piece, and
// the choice of the next piece to fetch from a peer. Every change is one of
// the named transitions below; nothing else writes a piece's state. Not
// locked itself: the runtime's lock covers it.
//
//   Pending / CorruptedReset / HighPriority --claim--> Downloading
//   Downloading --release--> Pending        (received blocks are kept)
//   Downloading --fail--> CorruptedReset    (blocks dropped)
//   any --verify--> Verified                (blocks dropped; never turned back)
//   Pending --prioritise--> HighPriority
//   any but Verified --revoke_all--> Pending (pause, removal, recheck)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "model/records.hpp"

namespace velmora {

// A set of piece indices: a remote's bitfield, or the pieces we hold.
class PieceSet {
  public:
    PieceSet() = default;
    explicit PieceSet(size_t size) : bits_(size, false) {}

    size_t size() const { return bits_.size(); }
    size_t count() const { return count_; }
    bool test(size_t i) const { return i < bits_.size() && bits_[i]; }
    // True when the bit was not set before.
    bool set(size_t i);
    bool all() const { return count_ == bits_.size(); }

  private:
    std::vector<bool> bits_;
    size_t count_ = 0;
};

// The blocks of a piece received so far, kept by the torrent when the
// session that fetched them lets the piece go.
struct PartialPiece {
    std::vector<uint8_t> data;   // the whole piece; only received blocks are meaningful
    std::vector<bool> received;  // one entry per 16 KiB block
    uint64_t received_bytes = 0;
};

// How much a piece is wanted: the highest priority of the files it touches,
// Skip when every file it touches is skipped.
enum class PieceWant : uint8_t { Skip = 0, Normal = 1, High = 2, Maximum = 3 };

class PieceTable {
  public:
    PieceTable() = default;
    PieceTable(std::vector<PieceState> states, uint64_t piece_length, uint64_t total_bytes);

    // Read access, as to the vector of states.
    size_t size() const { return states_.size(); }
    bool empty() const { return states_.empty(); }
    PieceState operator[](size_t i) const { return states_[i]; }
    const std::vector<PieceState>& states() const { return states_; }
    uint64_t piece_bytes(uint64_t index) const;

    // The files' priorities decide which pieces are wanted and in what order.
    void set_file_priorities(std::span<const TorrentFileEntry> files);
    PieceWant want(uint64_t index) const;
    // Every wanted piece is Verified (a task whose files are all skipped is done).
    bool wanted_complete() const;
    // Bytes of the wanted pieces, and of those Verified.
    uint64_t wanted_bytes() const;
    uint64_t wanted_verified_bytes() const;

    // Transitions. Each returns false and changes nothing when the piece is
    // not in a state it applies to.
    // Blocks kept of the piece move to `kept` (dropped when it is null).
    bool claim(uint64_t index, PartialPiece* kept = nullptr);
    // The claim ends without a result; what was received is kept (an empty
    // PartialPiece keeps nothing).
    bool release(uint64_t index, PartialPiece kept = {});
    bool fail(uint64_t index);
    bool verify(uint64_t index);
    bool prioritise(uint64_t index);
    // Pause, removal, recheck: every Downloading piece becomes Pending.
    void revoke_all();
    // The recheck's or resume scan's result replaces every state; kept
    // blocks of pieces now Verified are dropped.
    void replace_states(std::vector<PieceState> states);

    bool has_partial(uint64_t index) const { return partials_.contains(index); }
    // Bytes of pieces being fetched or kept in part: what the torrent holds
    // in memory for unfinished pieces.
    uint64_t unfinished_bytes() const { return unfinished_bytes_; }

    // Connected peers, each by a number its session gives (unique within
    // the runtime). What each holds counts in the availability, and the
    // table keeps how many of its pieces are still wanted (not Verified,
    // not only in skipped files, not empty) through every transition and
    // priority change, so interest is decided without a scan. add_peer of
    // a listed number replaces its set (a bitfield after the greeting);
    // the other calls ignore a number not listed.
    void add_peer(uint64_t peer, PieceSet held);
    // True when the peer did not hold the piece before and we want it.
    bool add_have(uint64_t peer, uint64_t index);
    void remove_peer(uint64_t peer);
    uint32_t availability(uint64_t index) const;
    size_t peer_count() const { return peers_.size(); }

    // The piece to fetch next from a peer holding `remote`: claimable
    // (Pending, CorruptedReset or HighPriority) and wanted; HighPriority
    // first, then by the files' priority; within one priority a piece
    // received in part first, then the rarest, ties at random. Until
    // kRandomStartPieces pieces are Verified, availability plays no part
    // (the start is random, so there is something to share at once). A new
    // piece (none of it kept) is not chosen when starting it would take
    // the unfinished bytes past `unfinished_limit` (unless none are held).
    std::optional<uint64_t> pick(const PieceSet& remote, std::mt19937_64& rng,
                                 uint64_t unfinished_limit) const;
    // The pieces a source that holds every piece (a web seed) fetches
    // next, in the order of `pick` without its random start: HighPriority
    // first, then by the files' priority, a piece received in part first,
    // then the rarest among connected peers (what the peers do not cover),
    // ties to the lowest index. A piece received in part comes alone;
    // otherwise the consecutive pieces of the same rank that follow it come
    // too, up to `count`, so one range request fetches them. Pieces that
    // hold no bytes are included: claiming is how they become Verified.
    std::vector<uint64_t> pick_run(size_t count) const;
    // Whether the peer holds any piece we still want, and how many: kept
    // counts (debug builds check them against count_wanted).
    bool wants_any_of(uint64_t peer) const;
    size_t wanted_of(uint64_t peer) const;
    // The pieces of `held` we still want, by a scan over every piece.
    size_t count_wanted(const PieceSet& held) const;

    size_t verified_count() const { return verified_count_; }

    // Debug builds check the table's bookkeeping after every transition.
    void check_invariants() const;

  private:
    static bool claimable(PieceState s) {
        return s == PieceState::Pending || s == PieceState::CorruptedReset ||
               s == PieceState::HighPriority;
    }
    // Counted in a peer's wanted pieces when it holds the piece.
    bool wanted(size_t index) const {
        return states_[index] != PieceState::Verified && want_[index] != PieceWant::Skip &&
               piece_bytes(index) > 0;
    }
    void after_change() const;
    // The order of the picker: smaller is fetched first.
    using Rank = std::tuple<int, int, uint32_t>;
    Rank rank(size_t index, bool with_availability) const;

    std::vector<PieceState> states_;
    std::vector<PieceWant> want_;
    std::vector<uint32_t> availability_;
    std::map<uint64_t, PartialPiece> partials_;
    struct Peer {
        PieceSet held;
        size_t wanted = 0;  // count_wanted(held), kept
    };
    std::map<uint64_t, Peer> peers_;
    uint64_t piece_length_ = 0;
    uint64_t total_bytes_ = 0;
    uint64_t unfinished_bytes_ = 0;
    size_t verified_count_ = 0;
};

inline constexpr size_t kRandomStartPieces = 4;

}  // namespace velmora
