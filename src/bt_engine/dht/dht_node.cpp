#include "bt_engine/dht/dht_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "common/unique_fd.hpp"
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

// A port of 1 to 65535 in decimal.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + uint32_t(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return uint16_t(port);
}

// "a.b.c.d:port".
std::optional<SocketAddress> parse_ipv4_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto address = SocketAddress::parse(text.substr(0, colon), *port);
    if (!address || address->is_v6) return std::nullopt;
    return address;
}

// "[ip6]:port".
std::optional<SocketAddress> parse_ipv6_endpoint(std::string_view text) {
    size_t close = text.rfind("]:");
    if (text.empty() || text.front() != '[' || close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto address = SocketAddress::parse(text.substr(1, close - 1), *port);
    if (!address || !address->is_v6) return std::nullopt;
    return address;
}

}  // namespace

// ---- Saved state ----

std::string serialize_dht_state(const DhtSavedState& state) {
    auto list = [](const std::vector<SocketAddress>& nodes) {
        nlohmann::json out = nlohmann::json::array();
        for (const SocketAddress& node : nodes) out.push_back(node.to_string());
        return out;
    };
    nlohmann::json doc;
    doc["node_id"] = to_hex(state.node_id);
    doc["nodes"] = list(state.nodes);
    if (state.node_id6) doc["node_id6"] = to_hex(*state.node_id6);
    doc["nodes6"] = list(state.nodes6);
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
    if (auto id6 = doc.find("node_id6"); id6 != doc.end()) {
        auto digest6 = id6->is_string() ? parse_hex_digest(id6->get<std::string>()) : std::nullopt;
        if (!digest6) return fail("bad node_id6");
        state.node_id6.emplace();
        std::copy(digest6->begin(), digest6->end(), state.node_id6->begin());
    }
    auto read_nodes = [&](const char* key, auto parse, std::vector<SocketAddress>& into) {
        auto nodes = doc.find(key);
        if (nodes == doc.end() || !nodes->is_array()) return;
        for (const auto& entry : *nodes) {
            if (into.size() >= kMaxSavedNodes) break;
            if (!entry.is_string()) continue;
            if (auto address = parse(entry.get<std::string>())) into.push_back(*address);
        }
    };
    read_nodes("nodes", parse_ipv4_endpoint, state.nodes);
    read_nodes("nodes6", parse_ipv6_endpoint, state.nodes6);
    return state;
}

Result<DhtSavedState> read_dht_state(const std::filesystem::path& file) {
    std::error_code error;
    auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::is_regular_file(status)) return fail("no state file");
    auto size = std::filesystem::file_size(file, error);
    if (error || size > kMaxStateFileBytes) return fail("state file too large");
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail("cannot open");
    std::string text(size_t(size), '\0');
    ssize_t got = read(fd.get(), text.data(), text.size());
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

// The node's sockets: one per family, non-blocking; the IPv6 one carries
// IPv6 only, so each family has its own socket at the same port. Each is
// tied to the binding's interface. None when the address does not parse,
// the port cannot be bound or the interface is missing.
UniqueFd open_udp_socket(bool ipv6, const std::string& ip, uint16_t port,
                         const NetworkBinding* binding) {
    sockaddr_storage local{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) return {};
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) != 1) return {};
        length = sizeof(sockaddr_in);
    }
    UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    if (binding != nullptr) {
        auto tied = binding->tie(fd.get(), ipv6 ? AF_INET6 : AF_INET);
        if (!tied) return {};
        // Without the device: the interface's own address, on our port.
        if (tied->kind == TieKind::Address) {
            if (ipv6)
                reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr =
                    reinterpret_cast<const sockaddr_in6*>(&tied->address)->sin6_addr;
            else
                reinterpret_cast<sockaddr_in*>(&local)->sin_addr =
                    reinterpret_cast<const sockaddr_in*>(&tied->address)->sin_addr;
        }
    }
    int one = 1;
    if ((ipv6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        return {};
    }
    return fd;
}

uint16_t bound_port(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    auto address = SocketAddress::from_sockaddr(local);
    return address ? address->port : 0;
}

}  // namespace

std::shared_ptr<DhtNode> DhtNode::start(DhtNodeOptions options) {
    const NetworkBinding* binding = options.binding.get();
    const uint64_t generation = binding ? binding->generation() : 0;
    UniqueFd fd = open_udp_socket(false, options.bind_ip, options.port, binding);
    if (fd.valid() && options.port == 0) options.port = bound_port(fd.get());
    UniqueFd fd6 = options.bind_ip6.empty()
                       ? UniqueFd()
                       : open_udp_socket(true, options.bind_ip6, options.port, binding);
    // With an interface named the node waits for it instead.
    if (!fd.valid() && !fd6.valid() && !(binding && binding->bound())) return nullptr;
    if (!fd.valid() && fd6.valid() && options.port == 0) options.port = bound_port(fd6.get());
    std::shared_ptr<DhtNode> node(new DhtNode(std::move(options), std::move(fd), std::move(fd6)));
    node->binding_generation_ = generation;
    try {
        node->thread_ = std::thread([raw = node.get()] { raw->run(); });
    } catch (const std::exception&) {
        return nullptr;  // the destructor closes the sockets
    }
    return node;
}

DhtNode::DhtNode(DhtNodeOptions options, UniqueFd fd, UniqueFd fd6)
    : options_(std::move(options)),
      fd_(std::move(fd)),
      fd6_(std::move(fd6)),
      shared_(std::make_shared<Shared>()) {}

DhtNode::~DhtNode() {
    // The thread reads the sockets until it is joined; they close after.
    stop();
}

void DhtNode::follow_binding() {
    const NetworkBinding* binding = options_.binding.get();
    if (binding == nullptr) return;
    const uint64_t generation = binding->generation();
    const bool wants_ipv6 = !options_.bind_ip6.empty();
    if (generation == binding_generation_ && (fd_.valid() || fd6_.valid() || binding->missing()))
        return;
    binding_generation_ = generation;
    // Closed before the new ones bind the same port.
    fd_.reset();
    fd6_.reset();
    fd_ = open_udp_socket(false, options_.bind_ip, options_.port, binding);
    if (wants_ipv6) fd6_ = open_udp_socket(true, options_.bind_ip6, options_.port, binding);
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
                if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                    host = host.substr(1, host.size() - 2);
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;  // both families: each core takes its own
                hints.ai_socktype = SOCK_DGRAM;
                addrinfo* result = nullptr;
                if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) continue;
                for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
                    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
                    sockaddr_storage storage{};
                    std::memcpy(&storage, it->ai_addr, it->ai_addrlen);
                    if (auto address = SocketAddress::from_sockaddr(storage))
                        found.push_back(*address);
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

// A task's lookup: the runtimes that asked for it, and its run in each family.
struct Attached {
    std::vector<std::weak_ptr<TorrentRuntime>> runtimes;
    int running = 0;  // families whose run has not ended
    size_t found[2] = {0, 0};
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
    NodeId own_id6 = saved && saved->node_id6 ? *saved->node_id6 : random_node_id();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->node_id = own_id;
    }
    // cores[0] is IPv4, cores[1] IPv6; a family without a socket has none.
    std::unique_ptr<DhtCore> cores[2];
    int fds[2] = {fd_.get(), fd6_.get()};
    std::vector<SocketAddress> own_addresses = host_interface_addresses();
    for (int family = 0; family < 2; ++family) {
        // A tied node makes a core for each family it may open later too.
        const bool waits_for_interface =
            options_.binding && options_.binding->bound() &&
            (family == 0 ? !options_.bind_ip.empty() : !options_.bind_ip6.empty());
        if (fds[family] < 0 && !waits_for_interface) continue;
        cores[family] = std::make_unique<DhtCore>(family == 0 ? own_id : own_id6, options_.port,
                                                  now, family == 1);
        cores[family]->set_own_addresses(own_addresses);
    }
    QueryRateLimiter limiter;  // one for the host: 500 answers a second in all
    if (cores[0] && cores[1]) {
        cores[0]->set_sibling(cores[1].get());
        cores[1]->set_sibling(cores[0].get());
        cores[0]->share_limiter(&limiter);
        cores[1]->share_limiter(&limiter);
    }
    auto core_for = [&](const SocketAddress& address) -> DhtCore* {
        return cores[address.is_v6 ? 1 : 0].get();
    };

    std::vector<SocketAddress> bootstrap;
    std::vector<std::string> names;
    for (const std::string& entry : options_.bootstrap) {
        if (auto address = parse_ipv4_endpoint(entry)) {
            bootstrap.push_back(*address);
        } else if (auto address6 = parse_ipv6_endpoint(entry)) {
            bootstrap.push_back(*address6);
        } else {
            names.push_back(entry);
        }
    }
    for (auto& core : cores)
        if (core) core->set_bootstrap(bootstrap);
    if (!names.empty()) resolve_in_background(names, shared_);

    std::vector<DhtDatagram> out;
    if (saved) {
        if (cores[0]) cores[0]->ping_nodes(saved->nodes, now, out);
        if (cores[1]) cores[1]->ping_nodes(saved->nodes6, now, out);
    }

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
        state.node_id6 = own_id6;
        for (int family = 0; family < 2; ++family) {
            if (!cores[family]) continue;
            auto& into = family == 0 ? state.nodes : state.nodes6;
            for (const CompactNode& node : cores[family]->routing().good_nodes()) {
                if (into.size() >= kMaxSavedNodes) break;
                into.push_back(node.address);
            }
        }
        // A family without a socket this run keeps what the file held.
        if (saved && !cores[0]) state.nodes = saved->nodes;
        if (saved && !cores[1]) state.nodes6 = saved->nodes6;
        std::error_code ignored;
        std::filesystem::create_directories(options_.state_folder, ignored);
        (void)write_dht_state(state_file, state);  // tried again at the next save
    };

    // A lookup runs in each family that has somewhere to start; with
    // neither, in one, which ends at once and reports so.
    auto start_lookup = [&](const NodeId& id, Attached& entry) {
        for (auto& core : cores) {
            if (!core || (core->node_count() == 0 && !core->has_bootstrap())) continue;
            if (!core->lookup_running(id)) core->start_lookup(id, true, now, out);
            ++entry.running;
        }
        if (entry.running == 0) {
            DhtCore& any = cores[0] ? *cores[0] : *cores[1];
            if (!any.lookup_running(id)) any.start_lookup(id, true, now, out);
            entry.running = 1;
        }
    };

    while (!stopping_.load()) {
        follow_binding();
        fds[0] = fd_.get();
        fds[1] = fd6_.get();
        pollfd poll_fds[2];
        nfds_t polled = 0;
        for (int fd : fds)
            if (fd >= 0) poll_fds[polled++] = pollfd{fd, POLLIN, 0};
        poll(poll_fds, polled, int(kPollInterval.count()));
        now = DhtClock::now();
        for (int family = 0; family < 2; ++family) {
            if (!cores[family]) continue;
            for (size_t n = 0; n < kDatagramsPerPass; ++n) {
                sockaddr_storage from{};
                socklen_t from_length = sizeof from;
                ssize_t got =
                    recvfrom(fds[family], buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
                if (got < 0) break;
                if (size_t(got) > kMaxKrpcDatagram) continue;
                auto source = SocketAddress::from_sockaddr(from);
                if (!source || source->is_v6 != (family == 1)) continue;
                cores[family]->receive(
                    *source, std::span<const uint8_t>(buffer.data(), size_t(got)), now, out);
            }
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
            for (auto& core : cores)
                if (core) core->set_bootstrap(bootstrap);
        }
        // Nodes named in the other family's answers: pinged, and added
        // once they answer, while this family's table is still small.
        for (int family = 0; family < 2; ++family) {
            if (!cores[family] || !cores[1 - family]) continue;
            auto learned = cores[family]->take_other_family_nodes();
            if (cores[1 - family]->node_count() < kMaxSavedNodes)
                pings.insert(pings.end(), learned.begin(), learned.end());
        }
        for (const SocketAddress& node : pings) {
            if (DhtCore* core = core_for(node)) core->ping_nodes({node}, now, out);
        }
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
        // One place per task, however many families its lookup runs in.
        while (!waiting.empty() && attached.size() < kMaxConcurrentPeerLookups) {
            auto [id, runtime] = waiting.front();
            waiting.pop_front();
            auto [entry, fresh] = attached.try_emplace(id);
            entry->second.runtimes.push_back(runtime);
            if (fresh) start_lookup(id, entry->second);
            edit_runtime(runtime, [](TorrentRuntime& r) {
                r.dht.looked_up = true;
                r.dht.searching = true;
                r.dht.peers_found = 0;
            });
        }

        for (auto& core : cores)
            if (core) core->tick(now, out);
        for (DhtDatagram& datagram : out) {
            // No socket while the tied interface is gone: dropped, as the network may.
            int fd = fds[datagram.to.is_v6 ? 1 : 0];
            if (fd < 0) continue;
            sockaddr_storage to{};
            unsigned length = datagram.to.to_sockaddr(to);
            // A full send buffer drops the datagram, as the network may.
            sendto(fd, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), length);
        }
        out.clear();

        for (int family = 0; family < 2; ++family) {
            if (!cores[family]) continue;
            for (DhtLookupReport& report : cores[family]->take_reports()) {
                auto found = attached.find(report.info_hash);
                if (found == attached.end()) continue;
                Attached& entry = found->second;
                entry.found[family] = report.peers_found;
                if (report.finished && entry.running > 0) --entry.running;
                size_t total = entry.found[0] + entry.found[1];
                bool searching = entry.running > 0;
                edit_runtimes(entry.runtimes, [&](TorrentRuntime& r) {
                    queue_peer_candidates(r, report.new_peers, std::nullopt);
                    r.dht.peers_found = uint32_t(std::min<size_t>(total, UINT32_MAX));
                    r.dht.searching = searching;
                });
                if (!searching) attached.erase(found);
            }
        }
        size_t nodes = 0;
        for (auto& core : cores)
            if (core) nodes += core->node_count();
        node_count_ = nodes;
        if (now - last_save >= kDhtSaveInterval) {
            last_save = now;
            save();
        }
    }
    save();
}

}  // namespace velmora
