#include "bt_engine/listener_greeting.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velmora {

namespace {

constexpr size_t kPlaintextPrefix = 1 + kProtocolName.size();

bool is_plaintext_start(std::span<const uint8_t, kPlaintextPrefix> bytes) {
    return bytes[0] == kProtocolName.size() &&
           std::memcmp(bytes.data() + 1, kProtocolName.data(), kProtocolName.size()) == 0;
}

}  // namespace

std::vector<InfoHashBytes> served_info_hashes(TransferEngine::Table& table) {
    std::vector<InfoHashBytes> hashes;
    std::lock_guard table_lock(table.mutex);
    for (auto& [id, runtime] : table.runtimes) {
        if (!runtime) continue;
        RuntimeLock lock(*runtime);
        if (!lock.ok() || runtime->status == TorrentStatus::Paused || runtime->removed) continue;
        hashes.push_back(runtime->info_hash);
        if (runtime->info_hash_v2) hashes.push_back(*runtime->info_hash_v2);
    }
    return hashes;
}

std::optional<IncomingGreeting> accept_greeting(SocketStream& connection,
                                                TransferEngine::Table& table,
                                                SteadyClock::time_point deadline) {
    IncomingGreeting greeting;
    std::span<uint8_t, kPlaintextPrefix> start(greeting.received.data(), kPlaintextPrefix);
    auto left = time_left(deadline);
    if (left.count() <= 0 || !connection.read_exact(start.data(), start.size(), left))
        return std::nullopt;
    const PeerEncryption* encryption = table.encryption.get();
    if (is_plaintext_start(start)) {
        if (encryption && !encryption->accepts_plaintext_incoming()) return std::nullopt;
        left = time_left(deadline);
        if (left.count() <= 0 ||
            !connection.read_exact(greeting.received.data() + kPlaintextPrefix,
                                   greeting.received.size() - kPlaintextPrefix, left)) {
            return std::nullopt;
        }
        return greeting;
    }
    // Hashed outside every lock: one SHA-1 per served hash.
    const std::vector<InfoHashBytes> served = served_info_hashes(table);
    auto find = [&served](const Sha1Digest& req2) -> std::optional<Sha1Digest> {
        for (const InfoHashBytes& hash : served)
            if (MseHandshake::req2_hash(hash) == req2) return hash;
        return std::nullopt;
    };
    const uint32_t methods =
        encryption ? encryption->crypto_methods() : kCryptoRc4 | kCryptoPlaintext;
    // The 20 bytes read are the start of the remote's public key.
    auto result = run_mse_responder(connection, start, find, methods, deadline);
    if (!result) return std::nullopt;
    greeting.skey = result->skey;
    greeting.mse = std::make_unique<MseStream>(mse_stream(connection, *result));
    left = time_left(deadline);
    if (left.count() <= 0 ||
        !greeting.mse->read_exact(greeting.received.data(), greeting.received.size(), left)) {
        return std::nullopt;
    }
    return greeting;
}

}  // namespace velmora
