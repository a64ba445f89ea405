#include "rpc/methods.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "app/dialog_actions.hpp"
#include "app/error_texts.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/text.hpp"
#include "rpc/base64.hpp"
#include "rpc/task_moves.hpp"

namespace velmora::rpc {

using json = nlohmann::json;

std::string rpc_version_text() {
    return "3.00 (Velmora " VELMORA_VERSION ")";
}

RpcStatus rpc_status(const TorrentItem& item) {
    switch (item.status) {
        case TorrentStatus::Downloading:
            // Held back by the download queue: the remotes show it as queued.
            return item.queue_waiting ? RpcStatus::DownloadWait : RpcStatus::Downloading;
        case TorrentStatus::Seeding:
        case TorrentStatus::Completed:
            return RpcStatus::Seeding;
        case TorrentStatus::Checking:
            return RpcStatus::Checking;
        case TorrentStatus::Paused:
        case TorrentStatus::Error:
            break;
    }
    return RpcStatus::Stopped;
}

std::optional<uint32_t> download_queue_size(const AppSettings& settings) {
    if (settings.max_active_downloads == 0) return std::nullopt;
    return settings.max_active_downloads;
}

bool set_download_queue_size(AppSettings& settings, int64_t size) {
    if (size < 0 || size > int64_t{UINT32_MAX}) return false;
    settings.max_active_downloads = uint32_t(size);
    return true;
}

namespace {

// ---- Names ----

// "download-dir", "downloadDir", "download_dir" -> "downloaddir".
std::string canonical(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '-' || c == '_') continue;
        out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return out;
}

// "hashString" -> "hash_string", "peer-port" -> "peer_port".
std::string snake(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            out += char(c - 'A' + 'a');
        } else {
            out += c == '-' ? '_' : c;
        }
    }
    return out;
}

json snake_keys(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, element] : value.items()) out[snake(key)] = snake_keys(element);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) out.push_back(snake_keys(element));
        return out;
    }
    return value;
}

// Deeper JSON than this is refused before parsing: no request needs it, and
// the parser's and the value's recursion would follow it.
constexpr size_t kMaxDepth = 32;

bool nesting_within(std::string_view body, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// ---- Arguments ----

const json* arg(const json& args, std::string_view canon) {
    if (!args.is_object()) return nullptr;
    for (const auto& [key, value] : args.items()) {
        if (canonical(key) == canon) return &value;
    }
    return nullptr;
}

std::optional<bool> arg_bool(const json& args, std::string_view canon) {
    const json* v = arg(args, canon);
    if (v == nullptr) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    return std::nullopt;
}

std::optional<int64_t> arg_int(const json& args, std::string_view canon) {
    const json* v = arg(args, canon);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d >= -9.0e18 && d <= 9.0e18) return int64_t(d);
    }
    return std::nullopt;
}

std::optional<std::string> arg_string(const json& args, std::string_view canon) {
    const json* v = arg(args, canon);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A folder a remote names: an absolute path without "..", NUL or invalid
// UTF-8, written without "." parts or repeated slashes.
std::optional<std::string> checked_dir(const std::string& text) {
    if (text.empty() || text.front() != '/' || !is_valid_utf8(text) ||
        text.find('\0') != std::string::npos || text.size() > 4096)
        return std::nullopt;
    std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
    for (const auto& part : std::filesystem::path(text)) {
        if (part == "..") return std::nullopt;
    }
    std::string out = normal.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// ---- One call ----

struct Call {
    ClientApp& app;
    RpcMethods& methods;
    const json& args;
    json out = json::object();
};

using Handler = std::string (*)(Call&);

// The tasks a call names: every task without "ids"; otherwise by id number,
// info hash, or "recently-active" (every task: the list is small enough to
// send whole).
std::vector<TorrentItem*> selected(Call& call) {
    std::vector<TorrentItem*> out;
    const json* ids = arg(call.args, "ids");
    if (ids == nullptr || (ids->is_string() && ids->get<std::string>() == "recently-active")) {
        for (TorrentItem& item : call.app.torrents) out.push_back(&item);
        return out;
    }
    std::unordered_set<std::string> tasks;
    std::unordered_set<std::string> hashes;
    auto add = [&](const json& v) {
        if (v.is_number_integer()) {
            if (const std::string* task = call.methods.task_of(v.get<int64_t>()))
                tasks.insert(*task);
        } else if (v.is_string()) {
            hashes.insert(ascii_lower(v.get<std::string>()));
        }
    };
    if (ids->is_array()) {
        for (const json& v : *ids) add(v);
    } else {
        add(*ids);
    }
    for (TorrentItem& item : call.app.torrents) {
        if (tasks.contains(item.id) || hashes.contains(item.info_hash)) out.push_back(&item);
    }
    return out;
}

// ---- torrent-get ----

struct Progress {
    uint64_t size_when_done = 0;
    uint64_t left = 0;
};

Progress progress_of(const TorrentItem& item) {
    Progress p;
    if (item.files.empty()) {
        p.size_when_done = item.total_bytes;
        p.left = item.total_bytes - std::min(item.total_bytes, item.downloaded_bytes);
        return p;
    }
    for (const TorrentFileEntry& file : item.files) {
        if (file.priority == FilePriority::Skip) continue;
        p.size_when_done = saturating_add(p.size_when_done, file.size_bytes);
        p.left = saturating_add(p.left,
                                file.size_bytes - std::min(file.size_bytes, file.downloaded_bytes));
    }
    if (item.status == TorrentStatus::Seeding || item.status == TorrentStatus::Completed)
        p.left = 0;
    return p;
}

int64_t added_epoch(const std::string& added_at) {
    std::tm tm{};
    if (strptime(added_at.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return 0;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return t < 0 ? 0 : int64_t(t);
}

int priority_number(FilePriority p) {
    // Transmission: -1 low, 0 normal, 1 high.
    return p == FilePriority::High || p == FilePriority::Maximum ? 1 : 0;
}

std::pair<std::string, int> split_endpoint(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return {endpoint, 0};
    std::string host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = 0;
    for (char c : endpoint.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return {endpoint, 0};
        port = port * 10 + (c - '0');
    }
    return {host, port};
}

std::string url_host(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct FieldContext {
    RpcMethods& methods;
    size_t position = 0;  // in the list
};

using FieldFn = json (*)(const TorrentItem&, FieldContext&);

struct TorrentField {
    std::string_view name;
    FieldFn value;
};

// clang-format off
const std::array kTorrentFields = {
    TorrentField{"id", [](const TorrentItem& t, FieldContext& c) { return json(c.methods.id_of(t.id)); }},
    TorrentField{"hashString", [](const TorrentItem& t, FieldContext&) { return json(t.info_hash); }},
    TorrentField{"name", [](const TorrentItem& t, FieldContext&) { return json(t.name); }},
    TorrentField{"status", [](const TorrentItem& t, FieldContext&) { return json(int(rpc_status(t))); }},
    TorrentField{"totalSize", [](const TorrentItem& t, FieldContext&) { return json(t.total_bytes); }},
    TorrentField{"sizeWhenDone", [](const TorrentItem& t, FieldContext&) { return json(progress_of(t).size_when_done); }},
    TorrentField{"leftUntilDone", [](const TorrentItem& t, FieldContext&) { return json(progress_of(t).left); }},
    TorrentField{"percentDone", [](const TorrentItem& t, FieldContext&) {
        Progress p = progress_of(t);
        return json(p.size_when_done == 0 ? 0.0 : double(p.size_when_done - p.left) / double(p.size_when_done));
    }},
    TorrentField{"percentComplete", [](const TorrentItem& t, FieldContext&) {
        return json(t.total_bytes == 0 ? 0.0 : std::min(1.0, double(t.downloaded_bytes) / double(t.total_bytes)));
    }},
    TorrentField{"rateDownload", [](const TorrentItem& t, FieldContext&) { return json(t.download_speed_bps); }},
    TorrentField{"rateUpload", [](const TorrentItem& t, FieldContext&) { return json(t.upload_speed_bps); }},
    TorrentField{"eta", [](const TorrentItem& t, FieldContext&) {
        Progress p = progress_of(t);
        if (p.left == 0) return json(-1);
        if (t.status != TorrentStatus::Downloading || t.download_speed_bps == 0) return json(-2);
        return json(int64_t(p.left / t.download_speed_bps));
    }},
    TorrentField{"uploadedEver", [](const TorrentItem& t, FieldContext&) { return json(t.uploaded_bytes); }},
    TorrentField{"downloadedEver", [](const TorrentItem& t, FieldContext&) { return json(t.downloaded_bytes); }},
    TorrentField{"haveValid", [](const TorrentItem& t, FieldContext&) { return json(t.downloaded_bytes); }},
    TorrentField{"haveUnchecked", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"corruptEver", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"desiredAvailable", [](const TorrentItem& t, FieldContext&) { return json(progress_of(t).left); }},
    TorrentField{"uploadRatio", [](const TorrentItem& t, FieldContext&) {
        if (t.downloaded_bytes == 0) return json(t.uploaded_bytes == 0 ? -1.0 : -2.0);
        return json(double(t.uploaded_bytes) / double(t.downloaded_bytes));
    }},
    TorrentField{"error", [](const TorrentItem& t, FieldContext&) { return json(t.status == TorrentStatus::Error ? 3 : 0); }},
    TorrentField{"errorString", [](const TorrentItem& t, FieldContext&) {
        if (t.status != TorrentStatus::Error) return json("");
        return json(t.error_detail.value_or(std::string(status_label(t.status))));
    }},
    TorrentField{"isFinished", [](const TorrentItem& t, FieldContext&) { return json(t.status == TorrentStatus::Completed); }},
    TorrentField{"isStalled", [](const TorrentItem&, FieldContext&) { return json(false); }},
    TorrentField{"downloadDir", [](const TorrentItem& t, FieldContext&) { return json(t.save_dir); }},
    TorrentField{"addedDate", [](const TorrentItem& t, FieldContext&) { return json(added_epoch(t.added_at)); }},
    TorrentField{"activityDate", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"doneDate", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"startDate", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"dateCreated", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"peersConnected", [](const TorrentItem& t, FieldContext&) { return json(t.peers.size()); }},
    TorrentField{"peersSendingToUs", [](const TorrentItem& t, FieldContext&) {
        return json(std::count_if(t.peers.begin(), t.peers.end(), [](const PeerEntry& p) { return p.down_speed_bps > 0; }));
    }},
    TorrentField{"peersGettingFromUs", [](const TorrentItem& t, FieldContext&) {
        return json(std::count_if(t.peers.begin(), t.peers.end(), [](const PeerEntry& p) { return p.up_speed_bps > 0; }));
    }},
    TorrentField{"webseedsSendingToUs", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"files", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (const TorrentFileEntry& f : t.files)
            list.push_back({{"name", f.relative_path}, {"length", f.size_bytes}, {"bytesCompleted", f.downloaded_bytes}});
        return list;
    }},
    TorrentField{"fileStats", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (const TorrentFileEntry& f : t.files)
            list.push_back({{"bytesCompleted", f.downloaded_bytes}, {"wanted", f.priority != FilePriority::Skip},
                            {"priority", priority_number(f.priority)}});
        return list;
    }},
    TorrentField{"wanted", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (const TorrentFileEntry& f : t.files) list.push_back(f.priority != FilePriority::Skip ? 1 : 0);
        return list;
    }},
    TorrentField{"priorities", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (const TorrentFileEntry& f : t.files) list.push_back(priority_number(f.priority));
        return list;
    }},
    TorrentField{"trackers", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (size_t i = 0; i < t.trackers.size(); ++i)
            list.push_back({{"id", i}, {"announce", t.trackers[i].url}, {"scrape", ""}, {"tier", t.trackers[i].tier},
                            {"sitename", url_host(t.trackers[i].url)}});
        return list;
    }},
    TorrentField{"trackerList", [](const TorrentItem& t, FieldContext&) {
        std::string text;
        for (const TrackerEntry& tracker : t.trackers) text += tracker.url + "\n";
        return json(text);
    }},
    TorrentField{"trackerStats", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (size_t i = 0; i < t.trackers.size(); ++i) {
            const TrackerEntry& tr = t.trackers[i];
            list.push_back({{"id", i}, {"announce", tr.url}, {"host", url_host(tr.url)}, {"sitename", url_host(tr.url)},
                            {"tier", tr.tier}, {"scrape", ""}, {"isBackup", false},
                            {"lastAnnounceResult", tr.status_text}, {"lastAnnounceSucceeded", tr.status_text.starts_with(kTrackerAnswered)},
                            {"hasAnnounced", tr.status_text != kTrackerWaitingText}, {"announceState", 1},
                            {"seederCount", tr.seeders}, {"leecherCount", tr.leechers}, {"downloadCount", -1},
                            {"lastAnnouncePeerCount", tr.seeders + tr.leechers}, {"nextAnnounceTime", 0},
                            {"lastAnnounceTime", 0}, {"lastAnnounceTimedOut", false}, {"hasScraped", false},
                            {"lastScrapeResult", ""}, {"lastScrapeSucceeded", false}, {"lastScrapeTime", 0},
                            {"lastScrapeTimedOut", false}, {"nextScrapeTime", 0}, {"scrapeState", 0},
                            {"lastAnnounceStartTime", 0}, {"lastScrapeStartTime", 0}});
        }
        return list;
    }},
    TorrentField{"peers", [](const TorrentItem& t, FieldContext&) {
        json list = json::array();
        for (const PeerEntry& p : t.peers) {
            auto [address, port] = split_endpoint(p.endpoint);
            list.push_back({{"address", address}, {"port", port}, {"clientName", p.client_name},
                            {"progress", double(p.progress_ratio)}, {"rateToClient", p.down_speed_bps},
                            {"rateToPeer", p.up_speed_bps}, {"isEncrypted", p.encryption_label == kLabelMse},
                            {"isDownloadingFrom", p.down_speed_bps > 0}, {"isUploadingTo", p.up_speed_bps > 0},
                            {"isIncoming", false}, {"isUTP", false}, {"flagStr", ""},
                            {"clientIsChoked", false}, {"clientIsInterested", true},
                            {"peerIsChoked", false}, {"peerIsInterested", false}});
        }
        return list;
    }},
    TorrentField{"pieceCount", [](const TorrentItem& t, FieldContext&) { return json(t.piece_count); }},
    TorrentField{"pieceSize", [](const TorrentItem& t, FieldContext&) { return json(t.piece_length); }},
    TorrentField{"pieces", [](const TorrentItem& t, FieldContext&) {
        std::vector<uint8_t> bits((t.piece_states.size() + 7) / 8);
        for (size_t i = 0; i < t.piece_states.size(); ++i)
            if (t.piece_states[i] == PieceState::Verified) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
        return json(base64_encode(bits));
    }},
    TorrentField{"magnetLink", [](const TorrentItem& t, FieldContext&) { return json(t.magnet_uri); }},
    TorrentField{"comment", [](const TorrentItem& t, FieldContext&) { return json(t.comment); }},
    TorrentField{"creator", [](const TorrentItem& t, FieldContext&) { return json(t.created_by); }},
    // The records do not keep the info dictionary's private flag.
    TorrentField{"isPrivate", [](const TorrentItem&, FieldContext&) { return json(false); }},
    TorrentField{"queuePosition", [](const TorrentItem&, FieldContext& c) { return json(c.position); }},
    TorrentField{"metadataPercentComplete", [](const TorrentItem& t, FieldContext&) { return json(awaiting_metadata(t) ? 0.0 : 1.0); }},
    TorrentField{"recheckProgress", [](const TorrentItem&, FieldContext&) { return json(0.0); }},
    TorrentField{"labels", [](const TorrentItem&, FieldContext&) { return json::array(); }},
    TorrentField{"bandwidthPriority", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"honorsSessionLimits", [](const TorrentItem&, FieldContext&) { return json(true); }},
    TorrentField{"downloadLimited", [](const TorrentItem&, FieldContext&) { return json(false); }},
    TorrentField{"uploadLimited", [](const TorrentItem&, FieldContext&) { return json(false); }},
    TorrentField{"downloadLimit", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"uploadLimit", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"seedRatioMode", [](const TorrentItem&, FieldContext&) { return json(2); }},
    TorrentField{"seedRatioLimit", [](const TorrentItem&, FieldContext&) { return json(0.0); }},
    TorrentField{"secondsDownloading", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"secondsSeeding", [](const TorrentItem&, FieldContext&) { return json(0); }},
    TorrentField{"peer-limit", [](const TorrentItem&, FieldContext&) { return json(6); }},
    TorrentField{"source", [](const TorrentItem&, FieldContext&) { return json(""); }},
    TorrentField{"webseeds", [](const TorrentItem& t, FieldContext&) { return json(t.web_seeds); }},
};
// clang-format on

const TorrentField* find_field(std::string_view requested) {
    std::string canon = canonical(requested);
    for (const TorrentField& field : kTorrentFields) {
        if (canonical(field.name) == canon) return &field;
    }
    return nullptr;
}

std::string torrent_get(Call& call) {
    const json* fields = arg(call.args, "fields");
    if (fields == nullptr || !fields->is_array()) return "torrent-get requires a \"fields\" list";
    std::vector<const TorrentField*> wanted;
    for (const json& name : *fields) {
        if (!name.is_string()) continue;
        const TorrentField* field = find_field(name.get<std::string>());
        if (field != nullptr && std::find(wanted.begin(), wanted.end(), field) == wanted.end())
            wanted.push_back(field);
    }
    const bool table = arg_string(call.args, "format").value_or("objects") == "table";
    call.methods.assign_ids(call.app.torrents);
    std::vector<TorrentItem*> tasks = selected(call);
    // Queue positions: the order in which downloads start, oldest first (the
    // list holds the newest task at the top).
    std::unordered_map<const TorrentItem*, size_t> positions;
    const bool needs_position =
        std::any_of(wanted.begin(), wanted.end(),
                    [](const TorrentField* f) { return f->name == "queuePosition"; });
    if (needs_position) {
        const size_t count = call.app.torrents.size();
        for (size_t i = 0; i < count; ++i) positions[&call.app.torrents[i]] = count - 1 - i;
    }
    json list = json::array();
    if (table) {
        json keys = json::array();
        for (const TorrentField* field : wanted) keys.push_back(field->name);
        list.push_back(std::move(keys));
    }
    FieldContext context{call.methods};
    for (const TorrentItem* item : tasks) {
        if (needs_position) context.position = positions[item];
        if (table) {
            json row = json::array();
            for (const TorrentField* field : wanted) row.push_back(field->value(*item, context));
            list.push_back(std::move(row));
        } else {
            json object = json::object();
            for (const TorrentField* field : wanted)
                object[std::string(field->name)] = field->value(*item, context);
            list.push_back(std::move(object));
        }
    }
    call.out["torrents"] = std::move(list);
    const json* ids = arg(call.args, "ids");
    if (ids != nullptr && ids->is_string() && ids->get<std::string>() == "recently-active")
        call.out["removed"] = json::array();
    return {};
}

// ---- torrent-add ----

std::string torrent_add(Call& call) {
    std::optional<std::string> save_dir;
    if (const json* dir = arg(call.args, "downloaddir")) {
        auto checked = dir->is_string() ? checked_dir(dir->get<std::string>()) : std::nullopt;
        if (!checked) return "download-dir must be an absolute path";
        save_dir = *checked;
    }
    const bool paused = arg_bool(call.args, "paused").value_or(false);
    AddOutcome outcome;
    if (auto metainfo = arg_string(call.args, "metainfo")) {
        auto bytes = base64_decode(*metainfo);
        if (!bytes) return "metainfo is not base64";
        outcome = call.app.add_torrent_bytes(*bytes, save_dir, paused);
    } else if (auto filename = arg_string(call.args, "filename")) {
        std::string text = trim_argument(*filename);
        if (looks_like_magnet(text)) {
            outcome = call.app.add_magnet_link(text, save_dir, paused);
        } else if (starts_with_ascii_ci(text, "http://") ||
                   starts_with_ascii_ci(text, "https://")) {
            return "adding a .torrent by URL is not supported; upload the file (metainfo)";
        } else if (text.empty() || text.front() != '/') {
            return "filename must be a magnet link or an absolute path";
        } else {
            outcome = call.app.add_torrent_file(text, save_dir, paused);
        }
    } else {
        return "torrent-add requires \"filename\" or \"metainfo\"";
    }
    if (outcome.kind == AddOutcomeKind::Failed) return outcome.error;
    TorrentItem* item = call.app.find_torrent(outcome.id);
    if (item == nullptr) return "the task could not be added";
    call.methods.assign_ids(call.app.torrents);
    json added = {{"id", call.methods.id_of(item->id)},
                  {"name", item->name},
                  {"hashString", item->info_hash}};
    call.out[outcome.kind == AddOutcomeKind::Added ? "torrent-added" : "torrent-duplicate"] =
        std::move(added);
    return {};
}

// ---- Actions on tasks ----

// torrent-start takes its place in the download queue; torrent-start-now
// runs at once, past the queue's limit, as a resume from the window does.
template <bool kNow>
std::string torrent_start(Call& call) {
    for (TorrentItem* item : selected(call)) call.app.resume_torrent(item->id, kNow);
    call.app.synchronise();
    return {};
}

std::string torrent_stop(Call& call) {
    for (TorrentItem* item : selected(call)) call.app.pause_torrent(item->id);
    call.app.synchronise();
    return {};
}

std::string torrent_verify(Call& call) {
    std::vector<std::string> ids;
    for (TorrentItem* item : selected(call)) ids.push_back(item->id);
    for (const std::string& id : ids)
        call.app.apply_action({TorrentActionKind::Recheck, id, false});
    return {};
}

std::string torrent_reannounce(Call& call) {
    for (TorrentItem* item : selected(call))
        call.app.apply_action({TorrentActionKind::ReAnnounce, item->id, false});
    return {};
}

std::string torrent_remove(Call& call) {
    // An explicit id list only: "remove everything" by a missing key is too
    // easy to send by mistake.
    if (arg(call.args, "ids") == nullptr) return "torrent-remove requires \"ids\"";
    const bool delete_files = arg_bool(call.args, "deletelocaldata").value_or(false);
    std::vector<std::string> ids;
    for (TorrentItem* item : selected(call)) ids.push_back(item->id);
    for (const std::string& id : ids)
        call.app.apply_action({TorrentActionKind::Remove, id, delete_files});
    return {};
}

// File indices of a torrent-set list; an empty list means every file.
std::vector<size_t> file_indices(const json& list, size_t count) {
    std::vector<size_t> out;
    if (!list.is_array()) return out;
    if (list.empty()) {
        for (size_t i = 0; i < count; ++i) out.push_back(i);
        return out;
    }
    for (const json& v : list) {
        if (v.is_number_integer() && v.get<int64_t>() >= 0 && size_t(v.get<int64_t>()) < count)
            out.push_back(size_t(v.get<int64_t>()));
    }
    return out;
}

std::string torrent_set(Call& call) {
    struct Rule {
        std::string_view key;
        bool wanted_change;  // files-wanted / files-unwanted
        FilePriority priority;
    };
    static constexpr std::array<Rule, 5> kRules = {{
        {"fileswanted", true, FilePriority::Normal},
        {"filesunwanted", true, FilePriority::Skip},
        {"priorityhigh", false, FilePriority::High},
        {"prioritynormal", false, FilePriority::Normal},
        {"prioritylow", false, FilePriority::Normal},
    }};
    bool changed = false;
    for (TorrentItem* item : selected(call)) {
        for (const Rule& rule : kRules) {
            const json* list = arg(call.args, rule.key);
            if (list == nullptr) continue;
            for (size_t index : file_indices(*list, item->files.size())) {
                TorrentFileEntry& file = item->files[index];
                // A path the import quarantined is never fetched.
                if (file.safety_state == FileSafetyState::BlockedTraversal) continue;
                FilePriority next = file.priority;
                if (rule.wanted_change) {
                    if (rule.priority == FilePriority::Skip) {
                        next = FilePriority::Skip;
                    } else if (file.priority == FilePriority::Skip) {
                        next = FilePriority::Normal;
                    }
                } else if (file.priority != FilePriority::Skip) {
                    next = rule.priority;
                }
                if (next != file.priority) {
                    file.priority = next;
                    changed = true;
                }
            }
        }
    }
    if (changed) call.app.mark_changed();
    return {};
}

std::string torrent_set_location(Call& call) {
    auto location = arg_string(call.args, "location");
    auto checked = location ? checked_dir(*location) : std::nullopt;
    if (!checked) return "location must be an absolute path";
    const bool move = arg_bool(call.args, "move").value_or(false);
    std::vector<std::string> ids;
    for (TorrentItem* item : selected(call)) ids.push_back(item->id);
    for (const std::string& id : ids) {
        auto moved = set_task_location(call.app, id, *checked, move);
        if (!moved) return moved.error();
    }
    call.app.save_state();
    return {};
}

std::string torrent_rename_path(Call&) {
    return "renaming a task's files is not supported";
}

// ---- Queue (the list's order) ----

enum class QueueMove : uint8_t { Top, Up, Down, Bottom };

// The queue runs oldest first, from the bottom of the list up: the top of
// the queue is the bottom of the list.
constexpr QueueMove list_move(QueueMove move) {
    switch (move) {
        case QueueMove::Top:
            return QueueMove::Bottom;
        case QueueMove::Up:
            return QueueMove::Down;
        case QueueMove::Down:
            return QueueMove::Up;
        case QueueMove::Bottom:
            return QueueMove::Top;
    }
    return move;
}

template <QueueMove kQueueMove>
std::string queue_move(Call& call) {
    constexpr QueueMove kMove = list_move(kQueueMove);
    std::vector<std::string> ids;
    for (TorrentItem* item : selected(call)) ids.push_back(item->id);
    auto& list = call.app.torrents;
    auto index_of = [&](const std::string& id) {
        return size_t(std::find_if(list.begin(), list.end(),
                                   [&](const TorrentItem& t) { return t.id == id; }) -
                      list.begin());
    };
    if (kMove == QueueMove::Down || kMove == QueueMove::Top) std::reverse(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        size_t i = index_of(id);
        if (i >= list.size()) continue;
        if (kMove == QueueMove::Top) {
            std::rotate(list.begin(), list.begin() + ptrdiff_t(i), list.begin() + ptrdiff_t(i) + 1);
        } else if (kMove == QueueMove::Bottom) {
            std::rotate(list.begin() + ptrdiff_t(i), list.begin() + ptrdiff_t(i) + 1, list.end());
        } else if (kMove == QueueMove::Up && i > 0) {
            std::swap(list[i], list[i - 1]);
        } else if (kMove == QueueMove::Down && i + 1 < list.size()) {
            std::swap(list[i], list[i + 1]);
        }
    }
    call.app.mark_changed();
    return {};
}

// ---- Session ----

// The settings' MB/s (tenths included) as the session's kB/s.
uint64_t kib_of(double mbps) {
    return mbps > 0 ? uint64_t(std::llround(mbps * 1024.0)) : 0;
}

json session_values(Call& call) {
    const AppSettings& s = call.app.settings;
    json units = {{"speed-units", {"KiB/s", "MiB/s", "GiB/s", "TiB/s"}}, {"speed-bytes", 1024},
                  {"size-units", {"KiB", "MiB", "GiB", "TiB"}},          {"size-bytes", 1024},
                  {"memory-units", {"KiB", "MiB", "GiB", "TiB"}},        {"memory-bytes", 1024}};
    json out = {
        {"version", rpc_version_text()},
        {"rpc-version", kRpcVersion},
        {"rpc-version-minimum", kRpcVersionMinimum},
        {"session-id", call.methods.session_id()},
        {"download-dir", s.default_save_dir},
        {"peer-port", s.listen_port},
        {"peer-port-random-on-start", false},
        {"port-forwarding-enabled", false},
        {"speed-limit-down", kib_of(s.max_download_mbps)},
        {"speed-limit-down-enabled", s.max_download_mbps > 0},
        {"speed-limit-up", kib_of(s.max_upload_mbps)},
        {"speed-limit-up-enabled", s.max_upload_mbps > 0},
        {"alt-speed-enabled", false},
        {"alt-speed-down", 0},
        {"alt-speed-up", 0},
        {"dht-enabled", call.app.engine().dht_running()},
        {"pex-enabled", false},
        {"lpd-enabled", false},
        {"utp-enabled", false},
        {"encryption", "preferred"},
        {"start-added-torrents", true},
        {"rename-partial-files", false},
        {"incomplete-dir-enabled", false},
        {"incomplete-dir", s.default_save_dir},
        {"seedRatioLimited", false},
        {"seedRatioLimit", 0.0},
        {"idle-seeding-limit-enabled", false},
        {"idle-seeding-limit", 30},
        {"download-queue-enabled", false},
        {"seed-queue-enabled", false},
        {"seed-queue-size", 0},
        {"queue-stalled-enabled", false},
        {"peer-limit-global", 64},
        {"peer-limit-per-torrent", 6},
        {"blocklist-enabled", false},
        {"blocklist-size", 0},
        {"blocklist-url", ""},
        {"cache-size-mb", 0},
        {"config-dir", ""},
        {"script-torrent-done-enabled", !s.on_complete_command.empty()},
        {"script-torrent-done-filename", s.on_complete_command},
        {"trash-original-torrent-files", false},
        {"units", units},
    };
    if (auto queue = download_queue_size(s)) {
        out["download-queue-enabled"] = true;
        out["download-queue-size"] = *queue;
    }
    return out;
}

std::string session_get(Call& call) {
    json values = session_values(call);
    const json* fields = arg(call.args, "fields");
    if (fields == nullptr || !fields->is_array() || fields->empty()) {
        call.out = std::move(values);
        return {};
    }
    for (const json& name : *fields) {
        if (!name.is_string()) continue;
        std::string canon = canonical(name.get<std::string>());
        for (const auto& [key, value] : values.items()) {
            if (canonical(key) == canon) call.out[key] = value;
        }
    }
    return {};
}

// kB/s as the session shows them -> the settings' MB/s in tenths (rounded
// up, so a small cap stays a cap), within the dialog's range.
double mbps_of(int64_t kib_per_second) {
    if (kib_per_second <= 0) return 0;
    const int64_t tenths = (std::min<int64_t>(kib_per_second, INT64_MAX / 10) * 10 + 1023) / 1024;
    return clamp_speed_mbps(double(tenths) / 10.0);
}

std::string session_set(Call& call) {
    AppSettings next = call.app.settings;
    if (const json* dir = arg(call.args, "downloaddir")) {
        auto checked = dir->is_string() ? checked_dir(dir->get<std::string>()) : std::nullopt;
        if (!checked) return "download-dir must be an absolute path";
        next.default_save_dir = *checked;
    }
    if (auto port = arg_int(call.args, "peerport")) {
        if (*port < kMinListenPort || *port > kMaxListenPort) return "peer-port out of range";
        next.listen_port = uint16_t(*port);
    }
    struct Cap {
        std::string_view value_key;
        std::string_view enabled_key;
        double AppSettings::*field;
    };
    for (const Cap& cap :
         {Cap{"speedlimitdown", "speedlimitdownenabled", &AppSettings::max_download_mbps},
          Cap{"speedlimitup", "speedlimitupenabled", &AppSettings::max_upload_mbps}}) {
        auto value = arg_int(call.args, cap.value_key);
        auto enabled = arg_bool(call.args, cap.enabled_key);
        double& field = next.*cap.field;
        if (value && (enabled.value_or(field > 0))) field = mbps_of(*value);
        if (enabled && !*enabled) field = 0;
        // Enabled without a value: keep the current cap, or 1 MB/s when none.
        if (enabled && *enabled && !value && field == 0) field = 1;
    }
    if (auto queue = arg_int(call.args, "downloadqueuesize"))
        (void)set_download_queue_size(next, *queue);
    if (auto queued = arg_bool(call.args, "downloadqueueenabled")) {
        if (!*queued) next.max_active_downloads = 0;
        if (*queued && next.max_active_downloads == 0)
            next.max_active_downloads = AppSettings{}.max_active_downloads;
    }
    if (next != call.app.settings) {
        call.app.settings = std::move(next);
        call.app.save_state();
    }
    return {};
}

std::string session_stats(Call& call) {
    uint64_t down = 0, up = 0, downloaded = 0, uploaded = 0;
    size_t active = 0, paused = 0;
    for (const TorrentItem& item : call.app.torrents) {
        down = saturating_add(down, item.download_speed_bps);
        up = saturating_add(up, item.upload_speed_bps);
        downloaded = saturating_add(downloaded, item.downloaded_bytes);
        uploaded = saturating_add(uploaded, item.uploaded_bytes);
        if (item.status == TorrentStatus::Paused || item.status == TorrentStatus::Error) {
            ++paused;
        } else {
            ++active;
        }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(call.methods.uptime()).count();
    json stats = {{"uploadedBytes", uploaded},
                  {"downloadedBytes", downloaded},
                  {"filesAdded", call.app.torrents.size()},
                  {"sessionCount", 1},
                  {"secondsActive", seconds}};
    call.out = {{"activeTorrentCount", active},
                {"pausedTorrentCount", paused},
                {"torrentCount", call.app.torrents.size()},
                {"downloadSpeed", down},
                {"uploadSpeed", up},
                {"cumulative-stats", stats},
                {"current-stats", stats}};
    return {};
}

std::string free_space(Call& call) {
    auto path = arg_string(call.args, "path");
    auto checked = path ? checked_dir(*path) : std::nullopt;
    if (!checked) return "path must be an absolute path";
    struct statvfs info {};
    if (::statvfs(checked->c_str(), &info) != 0) return "cannot read the free space of " + *checked;
    call.out = {{"path", *checked},
                {"size-bytes", uint64_t(info.f_bavail) * info.f_frsize},
                {"total_size", uint64_t(info.f_blocks) * info.f_frsize}};
    return {};
}

std::string port_test(Call& call) {
    // Needs a server outside to connect back; this client has none to ask.
    call.out = {{"port-is-open", false}};
    return {};
}

struct Method {
    std::string_view name;
    Handler handler;
};

const std::array kMethods = {
    Method{"session-get", session_get},
    Method{"session-set", session_set},
    Method{"session-stats", session_stats},
    Method{"torrent-get", torrent_get},
    Method{"torrent-add", torrent_add},
    Method{"torrent-start", torrent_start<false>},
    Method{"torrent-start-now", torrent_start<true>},
    Method{"torrent-stop", torrent_stop},
    Method{"torrent-verify", torrent_verify},
    Method{"torrent-reannounce", torrent_reannounce},
    Method{"torrent-remove", torrent_remove},
    Method{"torrent-set", torrent_set},
    Method{"torrent-set-location", torrent_set_location},
    Method{"torrent-rename-path", torrent_rename_path},
    Method{"queue-move-top", queue_move<QueueMove::Top>},
    Method{"queue-move-up", queue_move<QueueMove::Up>},
    Method{"queue-move-down", queue_move<QueueMove::Down>},
    Method{"queue-move-bottom", queue_move<QueueMove::Bottom>},
    Method{"free-space", free_space},
    Method{"port-test", port_test},
};

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kServerError = -32000;

}  // namespace

RpcMethods::RpcMethods(std::string session_id)
    : session_id_(std::move(session_id)), started_(std::chrono::steady_clock::now()) {}

int64_t RpcMethods::id_of(const std::string& task_id) {
    auto [it, inserted] = ids_.try_emplace(task_id, next_id_);
    if (inserted) tasks_[next_id_++] = task_id;
    return it->second;
}

void RpcMethods::assign_ids(const std::vector<TorrentItem>& torrents) {
    if (ids_.size() >= torrents.size()) {
        // Usually all known already; a removal and an add can leave the
        // count equal, so check the cheap way first.
        bool all_known = std::all_of(torrents.begin(), torrents.end(),
                                     [&](const TorrentItem& t) { return ids_.contains(t.id); });
        if (all_known) return;
    }
    for (auto it = torrents.rbegin(); it != torrents.rend(); ++it) id_of(it->id);
}

const std::string* RpcMethods::task_of(int64_t id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : &it->second;
}

std::string RpcMethods::handle(ClientApp& app, std::string_view body) {
    json request = nesting_within(body, kMaxDepth) ? json::parse(body, nullptr, false)
                                                   : json(json::value_t::discarded);
    // A body that does not parse is answered in the form it seems to use.
    const bool jsonrpc = request.is_object() ? request.contains("jsonrpc")
                                             : body.find("\"jsonrpc\"") != std::string_view::npos;
    json reply = json::object();
    auto fail = [&](int code, const std::string& message) {
        if (jsonrpc) {
            reply["jsonrpc"] = "2.0";
            reply["error"] = {
                {"code", code}, {"message", message}, {"data", {{"error_string", message}}}};
            reply["id"] = request.contains("id") ? request["id"] : json(nullptr);
        } else {
            reply["result"] = message;
            reply["arguments"] = json::object();
            if (request.is_object() && request.contains("tag")) reply["tag"] = request["tag"];
        }
        return dump(reply);
    };
    if (request.is_discarded()) return fail(kParseError, "request is not valid JSON");
    if (!request.is_object()) return fail(kInvalidRequest, "request must be a JSON object");
    const json* method = request.contains("method") ? &request["method"] : nullptr;
    if (method == nullptr || !method->is_string())
        return fail(kInvalidRequest, "request has no method");
    const json empty = json::object();
    const char* args_key = jsonrpc ? "params" : "arguments";
    const json& args = request.contains(args_key) ? request[args_key] : empty;
    if (!args.is_object())
        return fail(kInvalidRequest, std::string(args_key) + " must be an object");

    const std::string wanted = canonical(method->get<std::string>());
    const Method* found = nullptr;
    for (const Method& m : kMethods) {
        if (canonical(m.name) == wanted) found = &m;
    }
    if (found == nullptr) return fail(kMethodNotFound, "method name not recognized");

    // Tasks the window added since the last request get their ids now, so
    // that every id a remote may have seen resolves.
    assign_ids(app.torrents);
    Call call{app, *this, args};
    std::string error;
    try {
        error = found->handler(call);
    } catch (const std::exception& e) {
        // A type the handler did not expect (nlohmann's accessors throw):
        // an error answer, never a crash.
        error = std::string("invalid arguments: ") + e.what();
    }
    if (!error.empty()) return fail(kServerError, error);
    if (jsonrpc) {
        reply["jsonrpc"] = "2.0";
        reply["result"] = snake_keys(call.out);
        reply["id"] = request.contains("id") ? request["id"] : json(nullptr);
    } else {
        reply["result"] = "success";
        reply["arguments"] = std::move(call.out);
        if (request.contains("tag")) reply["tag"] = request["tag"];
    }
    return dump(reply);
}

}  // namespace velmora::rpc
