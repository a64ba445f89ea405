#include "bt_engine/dht/dht_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "bencode/bencode.hpp"
#include "bt_engine/dht/dht_core.hpp"
#include "bt_engine/torrent/metadata_file.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "common/hex.hpp"
#include "platform/file_io.hpp"

#ifndef VELMORA_DHT_BOOTSTRAP
#error \
    "VELMORA_DHT_BOOTSTRAP must list the built-in bootstrap nodes (see src/bt_engine/CMakeLists.txt)"
#endif

namespace velmora {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr size_t kDatagramsPerPass = 256;
constexpr uintmax_t kMaxStateFileBytes = 256 * 1024;

NodeId to_node_id(const InfoHashBytes& hash) {
    NodeId id{};
    std::copy(hash.begin(), hash.end(), id.begin());
    return id;
}

// "a.b.c.d:port" with a port of 1 to 65535.
std::optional<SocketAddress> parse_ipv4_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return std::nullopt;
    uint32_t port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + uint32_t(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    auto address = SocketAddress::parse(text.substr(0, colon), uint16_t(port));
    if (!address || address->is_v6) return std::nullopt;
    return address;
}

std::vector<SocketAddress> own_interface_addresses() {
    std::vector<SocketAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        out.push_back(SocketAddress::v4(ip[0], ip[1], ip[2], ip[3], 0));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

// ---- Saved state ----

std::string serialize_dht_state(const DhtSavedState& state) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const SocketAddress& node : state.nodes) nodes.push_back(node.to_string());
    nlohmann::json doc;
    doc["node_id"] = to_hex(state.node_id);
    doc["nodes"] = std::move(nodes);
    return doc.dump(2) + "\n";
}

Result<DhtSavedState> parse_dht_state(std::string_view json) {
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    auto id = doc.find("node_id");
    if (id == doc.end() || !id->is_string()) return fail("no node_id");
    auto digest = parse_hex_digest(id->get<std::string>());
    if (!digest) return fail("bad node_id");
    DhtSavedState state;
    std::copy(digest->begin(), digest->end(), state.node_id.begin());
    auto nodes = doc.find("nodes");
    if (nodes != doc.end() && nodes->is_array()) {
        for (const auto& entry : *nodes) {
            if (state.nodes.size() >= kMaxSavedNodes) break;
            if (!entry.is_string()) continue;
            if (auto address = parse_ipv4_endpoint(entry.get<std::string>()))
                state.nodes.push_back(*address);
        }
    }
    return state;
}

Result<DhtSavedState> read_dht_state(const std::filesystem::path& file) {
    std::error_code error;
    auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::is_regular_file(status)) return fail("no state file");
    auto size = std::filesystem::file_size(file, error);
    if (error || size > kMaxStateFileBytes) return fail("state file too large");
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot open");
    std::string text(size_t(size), '\0');
    ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    if (got < 0) return fail("cannot read");
    text.resize(size_t(got));
    return parse_dht_state(text);
}

Result<void> write_dht_state(const std::filesystem::path& file, const DhtSavedState& state) {
    if (!replaced(replace_file_atomically(file, serialize_dht_state(state)))) {
        return fail("cannot write the state");
    }
    return {};
}

std::vector<std::string> split_bootstrap_list(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
            entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
            entry.remove_suffix(1);
        if (!entry.empty()) out.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> dht_bootstrap_entries() {
    if (const char* env = std::getenv("VELMORA_DHT_BOOTSTRAP")) return split_bootstrap_list(env);
    return split_bootstrap_list(VELMORA_DHT_BOOTSTRAP);
}

// ---- Private tasks ----

MetadataPrivacy metadata_privacy(const std::filesystem::path& state_folder,
                                 const InfoHashBytes& info_hash) {
    std::filesystem::path file = metadata_file_path(state_folder, info_hash);
    struct stat entry {};
    if (::lstat(file.c_str(), &entry) != 0)
        return errno == ENOENT || errno == ENOTDIR ? MetadataPrivacy::NoFile
                                                   : MetadataPrivacy::Unreadable;
    auto bytes = read_metadata_file(file);
    if (!bytes) return MetadataPrivacy::Unreadable;
    auto decoded = bencode_decode(*bytes);
    if (!decoded || !decoded->value.is_dict()) return MetadataPrivacy::Unreadable;
    const BencodeValue* flag = dict_get(decoded->value.as_dict(), "private");
    bool is_private = flag != nullptr && flag->is_integer() && flag->as_integer() == 1;
    return is_private ? MetadataPrivacy::Private : MetadataPrivacy::Public;
}

// ---- The node ----

// What other threads hand the node's thread; swapped out under `mutex`.
struct DhtNode::Shared {
    std::mutex mutex;
    std::vector<std::pair<InfoHashBytes, std::weak_ptr<TorrentRuntime>>> lookups;
    std::vector<SocketAddress> pings;
    std::vector<SocketAddress> resolved;
    NodeId node_id{};
};

namespace {

// The node's UDP socket on the port, tied to the binding's interface; -1
// when it cannot be opened (or the interface is missing).
int open_node_socket(const DhtNodeOptions& options) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.bind_ip.c_str(), &local.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    if (options.binding) {
        auto tied = options.binding->tie(fd, AF_INET);
        if (!tied) {
            close(fd);
            return -1;
        }
        // Without the device: the interface's own address, on our port.
        if (tied->kind == TieKind::Address)
            local.sin_addr = reinterpret_cast<const sockaddr_in*>(&tied->address)->sin_addr;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::shared_ptr<DhtNode> DhtNode::start(DhtNodeOptions options) {
    const uint64_t generation = options.binding ? options.binding->generation() : 0;
    int fd = open_node_socket(options);
    // With an interface named the node waits for it instead.
    if (fd < 0 && !(options.binding && options.binding->bound())) return nullptr;
    if (fd >= 0 && options.port == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            options.port = ntohs(local.sin_port);
    }
    std::shared_ptr<DhtNode> node(new DhtNode(std::move(options), fd));
    node->binding_generation_ = generation;
    try {
        node->thread_ = std::thread([raw = node.get()] { raw->run(); });
    } catch (const std::exception&) {
        return nullptr;  // the destructor closes the socket
    }
    return node;
}

DhtNode::DhtNode(DhtNodeOptions options, int fd)
    : options_(std::move(options)), fd_(fd), shared_(std::make_shared<Shared>()) {}

DhtNode::~DhtNode() {
    stop();
    if (fd_ >= 0) close(fd_);
}

void DhtNode::follow_binding() {
    const NetworkBinding* binding = options_.binding.get();
    if (binding == nullptr) return;
    const uint64_t generation = binding->generation();
    if (generation == binding_generation_ && (fd_ >= 0 || binding->missing())) return;
    binding_generation_ = generation;
    if (fd_ >= 0) close(fd_);
    fd_ = open_node_socket(options_);
}

void DhtNode::stop() {
    stopping_ = true;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DhtNode::lookup(const InfoHashBytes& info_hash, std::weak_ptr<TorrentRuntime> runtime) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->lookups.size() < kMaxWaitingLookups)
        shared_->lookups.emplace_back(info_hash, std::move(runtime));
}

void DhtNode::ping_node(const SocketAddress& node) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->pings.size() < kMaxSavedNodes) shared_->pings.push_back(node);
}

NodeId DhtNode::node_id() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->node_id;
}

namespace {

// Resolves host names off the node's thread; the result lands in `shared`.
void resolve_in_background(std::vector<std::string> names,
                           std::shared_ptr<DhtNode::Shared> shared) {
    try {
        std::thread([names = std::move(names), shared] {
            std::vector<SocketAddress> found;
            for (const std::string& entry : names) {
                size_t colon = entry.rfind(':');
                if (colon == std::string::npos) continue;
                std::string host = entry.substr(0, colon);
                std::string port = entry.substr(colon + 1);
                addrinfo hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_DGRAM;
                addrinfo* result = nullptr;
                if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) continue;
                for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
                    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
                    const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
                    found.push_back(
                        SocketAddress::v4(ip[0], ip[1], ip[2], ip[3], ntohs(in->sin_port)));
                }
                freeaddrinfo(result);
            }
            std::lock_guard lock(shared->mutex);
            shared->resolved.insert(shared->resolved.end(), found.begin(), found.end());
        }).detach();
    } catch (const std::exception&) {
        // No thread: the node still answers and uses saved nodes.
    }
}

struct Attached {
    std::vector<std::weak_ptr<TorrentRuntime>> runtimes;
};

template <typename Edit>
void edit_runtime(const std::weak_ptr<TorrentRuntime>& weak, Edit edit) {
    auto runtime = weak.lock();
    if (!runtime) return;
    RuntimeLock lock(*runtime);
    if (lock.ok()) edit(*runtime);
}

template <typename Edit>
void edit_runtimes(const std::vector<std::weak_ptr<TorrentRuntime>>& runtimes, Edit edit) {
    for (const auto& weak : runtimes) edit_runtime(weak, edit);
}

}  // namespace

void DhtNode::run() {
    auto now = DhtClock::now();
    std::filesystem::path state_file = options_.state_folder / "dht_state.json";
    std::optional<DhtSavedState> saved;
    if (!options_.state_folder.empty()) {
        if (auto loaded = read_dht_state(state_file)) saved = std::move(*loaded);
    }
    NodeId own_id = saved ? saved->node_id : random_node_id();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->node_id = own_id;
    }
    DhtCore core(own_id, options_.port, now);
    core.set_own_addresses(own_interface_addresses());

    std::vector<SocketAddress> bootstrap;
    std::vector<std::string> names;
    for (const std::string& entry : options_.bootstrap) {
        if (auto address = parse_ipv4_endpoint(entry)) {
            bootstrap.push_back(*address);
        } else {
            names.push_back(entry);
        }
    }
    core.set_bootstrap(bootstrap);
    if (!names.empty()) resolve_in_background(names, shared_);

    std::vector<DhtDatagram> out;
    if (saved) core.ping_nodes(saved->nodes, now, out);

    std::map<NodeId, Attached> attached;
    std::deque<std::pair<NodeId, std::weak_ptr<TorrentRuntime>>> waiting;
    auto last_save = now;
    std::vector<uint8_t> buffer(kMaxKrpcDatagram + 1);

    // What each task's metadata file said, read again only when the file
    // changes (every active task asks once a minute).
    struct KnownPrivacy {
        std::filesystem::file_time_type written{};
        uintmax_t size = 0;
        MetadataPrivacy privacy = MetadataPrivacy::NoFile;
    };
    std::map<InfoHashBytes, KnownPrivacy> privacy_cache;
    auto privacy_of = [&](const InfoHashBytes& hash) {
        if (options_.state_folder.empty()) return MetadataPrivacy::NoFile;
        std::filesystem::path file = metadata_file_path(options_.state_folder, hash);
        std::error_code error;
        auto written = std::filesystem::last_write_time(file, error);
        auto size = error ? 0 : std::filesystem::file_size(file, error);
        auto known = privacy_cache.find(hash);
        if (!error && known != privacy_cache.end() && known->second.written == written &&
            known->second.size == size)
            return known->second.privacy;
        MetadataPrivacy privacy = metadata_privacy(options_.state_folder, hash);
        if (!error && privacy_cache.size() < kMaxWaitingLookups)
            privacy_cache[hash] = KnownPrivacy{written, size, privacy};
        return privacy;
    };

    auto save = [&] {
        if (options_.state_folder.empty()) return;
        DhtSavedState state;
        state.node_id = own_id;
        for (const CompactNode& node : core.routing().good_nodes()) {
            if (state.nodes.size() >= kMaxSavedNodes) break;
            state.nodes.push_back(node.address);
        }
        std::error_code ignored;
        std::filesystem::create_directories(options_.state_folder, ignored);
        (void)write_dht_state(state_file, state);  // tried again at the next save
    };

    while (!stopping_.load()) {
        follow_binding();
        pollfd poll_fd{fd_, POLLIN, 0};
        poll(&poll_fd, 1, int(kPollInterval.count()));
        now = DhtClock::now();
        for (size_t n = 0; n < kDatagramsPerPass; ++n) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got < 0) break;
            if (from.ss_family != AF_INET || size_t(got) > kMaxKrpcDatagram) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
            SocketAddress source =
                SocketAddress::v4(ip[0], ip[1], ip[2], ip[3], ntohs(in->sin_port));
            core.receive(source, std::span<const uint8_t>(buffer.data(), size_t(got)), now, out);
        }

        decltype(Shared::lookups) requests;
        std::vector<SocketAddress> pings;
        std::vector<SocketAddress> resolved;
        {
            std::lock_guard lock(shared_->mutex);
            requests.swap(shared_->lookups);
            pings.swap(shared_->pings);
            resolved.swap(shared_->resolved);
        }
        if (!resolved.empty()) {
            bootstrap.insert(bootstrap.end(), resolved.begin(), resolved.end());
            core.set_bootstrap(bootstrap);
        }
        if (!pings.empty()) core.ping_nodes(pings, now, out);
        for (auto& [hash, runtime] : requests) {
            // Disk read here, on the node's thread, under no lock.
            MetadataPrivacy privacy = privacy_of(hash);
            bool blocked =
                privacy == MetadataPrivacy::Private || privacy == MetadataPrivacy::Unreadable;
            edit_runtime(runtime, [&](TorrentRuntime& r) {
                r.dht.private_task = blocked;
                if (blocked) r.dht.searching = false;
            });
            if (blocked) continue;
            NodeId id = to_node_id(hash);
            auto found = attached.find(id);
            if (found != attached.end()) {
                found->second.runtimes.push_back(runtime);
                continue;
            }
            if (waiting.size() < kMaxWaitingLookups) waiting.emplace_back(id, runtime);
        }
        while (!waiting.empty() && core.peer_lookups_running() < kMaxConcurrentPeerLookups) {
            auto [id, runtime] = waiting.front();
            waiting.pop_front();
            auto& entry = attached[id];
            entry.runtimes.push_back(runtime);
            if (!core.lookup_running(id)) core.start_lookup(id, true, now, out);
            edit_runtime(runtime, [](TorrentRuntime& r) {
                r.dht.looked_up = true;
                r.dht.searching = true;
                r.dht.peers_found = 0;
            });
        }

        core.tick(now, out);
        for (DhtDatagram& datagram : out) {
            // No socket while the tied interface is gone: dropped, as the network may.
            if (fd_ < 0) break;
            sockaddr_storage to{};
            unsigned length = datagram.to.to_sockaddr(to);
            // A full send buffer drops the datagram, as the network may.
            sendto(fd_, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), length);
        }
        out.clear();

        for (DhtLookupReport& report : core.take_reports()) {
            auto found = attached.find(report.info_hash);
            if (found == attached.end()) continue;
            edit_runtimes(found->second.runtimes, [&](TorrentRuntime& r) {
                queue_peer_candidates(r, report.new_peers, std::nullopt);
                r.dht.peers_found = uint32_t(std::min<size_t>(report.peers_found, UINT32_MAX));
                r.dht.searching = !report.finished;
            });
            if (report.finished) attached.erase(found);
        }
        node_count_ = core.node_count();
        if (now - last_save >= kDhtSaveInterval) {
            last_save = now;
            save();
        }
    }
    save();
}

}  // namespace velmora
