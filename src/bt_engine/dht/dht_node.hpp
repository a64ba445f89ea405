// The process's DHT node: two UDP sockets on the listen port, IPv4 and
// IPv6 (BEP 32; the IPv6 one only when the machine has IPv6), and one
// thread that drives a DhtCore per family. engine_tick hands it lookups (DhtService::lookup);
// the thread checks each task's metadata file for private = 1, runs at most
// kMaxConcurrentPeerLookups lookups at a time (the rest wait their turn),
// and publishes what it finds into the task's runtime under that runtime's
// lock alone, never across network or disk I/O. A task's lookup runs in
// every family whose core has nodes or bootstrap nodes (in the IPv4 one
// when neither has), and counts as one of the process's lookups until the
// last of them ends.
//
// State kept between runs: <state folder>/dht_state.json,
//   {"node_id": "<40 hex>", "nodes": ["ip:port", ...],
//    "node_id6": "<40 hex>", "nodes6": ["[ip6]:port", ...]}
// (files without the IPv6 keys load as before, with a new IPv6 id)
// written atomically every 5 minutes and when the node stops, so a restart
// needs no bootstrap. Bootstrap nodes come from the build setting
// VELMORA_DHT_BOOTSTRAP, or from the environment variable of the same name
// ("host:port" or "[ip6]:port" entries separated by commas; set but empty
// means none, which is what tests use); host names are resolved (IPv4 and
// IPv6 addresses) on a helper thread so the node's thread never waits on
// the resolver.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bt_engine/dht/dht_service.hpp"
#include "bt_engine/dht/lookup_schedule.hpp"
#include "bt_engine/torrent/metadata_file.hpp"
#include "bt_engine/wire/dht_krpc.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

// The process's cap; engine_tick hands no more than this at a time either.
inline constexpr size_t kMaxConcurrentPeerLookups = kMaxDhtLookupsInFlight;
inline constexpr size_t kMaxWaitingLookups = 4096;
inline constexpr size_t kMaxSavedNodes = 256;
inline constexpr auto kDhtSaveInterval = std::chrono::minutes(5);

struct DhtNodeOptions {
    uint16_t port = 0;
    // Folder of the state file: dht_state.json and metadata/<info hash>.info.
    std::filesystem::path state_folder;
    std::vector<std::string> bootstrap;  // "host:port"
    std::string bind_ip = "0.0.0.0";
    // Empty: no IPv6 socket.
    std::string bind_ip6 = "::";
    // The interface the socket is tied to (null: none). While it is missing
    // the node sends nothing; when it comes back (or another is named) the
    // socket is opened again, tied to it.
    std::shared_ptr<const NetworkBinding> binding;
};

struct DhtSavedState {
    NodeId node_id{};
    std::vector<SocketAddress> nodes;
    std::optional<NodeId> node_id6;  // absent in files of older versions
    std::vector<SocketAddress> nodes6;
};

std::string serialize_dht_state(const DhtSavedState& state);
// Strict: a 40-hex node id; "a.b.c.d:port" entries in "nodes" and
// "[ip6]:port" ones in "nodes6" (others skipped), at most kMaxSavedNodes
// each; "node_id6" when present must be 40 hex digits too.
Result<DhtSavedState> parse_dht_state(std::string_view json);
// Regular files of at most 256 KiB only.
Result<DhtSavedState> read_dht_state(const std::filesystem::path& file);
// Temporary file, flush, rename over the old one.
Result<void> write_dht_state(const std::filesystem::path& file, const DhtSavedState& state);

// "host:port" entries separated by commas; blanks dropped.
std::vector<std::string> split_bootstrap_list(std::string_view list);
// The built-in list, or VELMORA_DHT_BOOTSTRAP when set (even when empty).
std::vector<std::string> dht_bootstrap_entries();

enum class MetadataPrivacy : uint8_t { NoFile = 0, Public = 1, Private = 2, Unreadable = 3 };
// What <state folder>/metadata/<hex>.info says about private (BEP 27). A file
// that exists but cannot be read or decoded counts as Unreadable, and such
// a task is not looked up either.
MetadataPrivacy metadata_privacy(const std::filesystem::path& state_folder,
                                 const InfoHashBytes& info_hash);

class DhtNode final : public DhtService {
  public:
    // Null when the UDP port cannot be bound (with an interface named: when
    // the node's thread cannot start; the socket follows the interface).
    static std::shared_ptr<DhtNode> start(DhtNodeOptions options);
    ~DhtNode() override;

    void lookup(const InfoHashBytes& info_hash, std::weak_ptr<TorrentRuntime> runtime) override;
    void ping_node(const SocketAddress& node) override;
    size_t node_count() const override { return node_count_.load(); }
    void stop() override;

    uint16_t port() const { return options_.port; }
    NodeId node_id() const;

    struct Shared;

  private:
    DhtNode(DhtNodeOptions options, UniqueFd fd, UniqueFd fd6);
    void run();
    // Opens the socket again when the binding has moved on since it was
    // opened (closed meanwhile while the interface is missing).
    void follow_binding();

    DhtNodeOptions options_;
    UniqueFd fd_;
    UniqueFd fd6_;  // none: IPv4 only
    uint64_t binding_generation_ = 0;
    std::shared_ptr<Shared> shared_;
    std::atomic<size_t> node_count_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora
