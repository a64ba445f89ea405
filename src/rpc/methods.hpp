// The RPC methods: one JSON request text in, one JSON response text out,
// acting on the application object. Speaks Transmission's protocol in both
// of its forms:
//   {"method": "torrent-get", "arguments": {...}, "tag": 7}
//     -> {"result": "success" | error text, "arguments": {...}, "tag": 7}
//   {"jsonrpc": "2.0", "method": "torrent_get", "params": {...}, "id": 7}
//     -> {"jsonrpc": "2.0", "result": {...}, "id": 7} | {..., "error": {...}}
// (the second with snake_case names throughout). Keys are matched without
// regard to case, '-' and '_', so "download-dir", "downloadDir" and
// "download_dir" are one key.
//
// Tasks are named by small integer ids, stable for the life of this object
// (the process's run), or by their info hash. Queue positions are the
// list's order.
//
// Interface thread only (it edits ClientApp); the server hands requests over
// through the inbox (rpc/inbox.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/client_app.hpp"

namespace velmora::rpc {

inline constexpr int kRpcVersion = 16;
inline constexpr int kRpcVersionMinimum = 14;
// Transmission's version numbers first (remotes parse them to pick
// features), then this client's own name and version.
std::string rpc_version_text();

// Transmission's status numbers.
enum class RpcStatus : uint8_t {
    Stopped = 0,
    CheckWait = 1,
    Checking = 2,
    DownloadWait = 3,
    Downloading = 4,
    SeedWait = 5,
    Seeding = 6
};
RpcStatus rpc_status(const TorrentItem& item);

// The download queue's size as the session shows it: none while the queue
// is off (max_active_downloads 0), when session-get leaves the size out.
std::optional<uint32_t> download_queue_size(const AppSettings& settings);
bool set_download_queue_size(AppSettings& settings, int64_t size);

class RpcMethods {
  public:
    // `session_id`: shown by session-get, as remotes expect.
    explicit RpcMethods(std::string session_id = {});

    // The whole response text for one request body. Never throws.
    std::string handle(ClientApp& app, std::string_view body);

    // The id of a task (assigned on first sight, in list order from the
    // bottom, so the oldest task has the smallest id).
    int64_t id_of(const std::string& task_id);
    // Ids for every listed task not yet seen.
    void assign_ids(const std::vector<TorrentItem>& torrents);
    // The task of an id, or null.
    const std::string* task_of(int64_t id) const;
    std::chrono::steady_clock::duration uptime() const {
        return std::chrono::steady_clock::now() - started_;
    }
    const std::string& session_id() const { return session_id_; }

  private:
    std::string session_id_;
    std::unordered_map<std::string, int64_t> ids_;
    std::unordered_map<int64_t, std::string> tasks_;
    int64_t next_id_ = 1;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace velmora::rpc
