#include "cli/commands.hpp"

#include <string>

#include "app/client_app.hpp"
#include "app/error_texts.hpp"
#include "app/file_read.hpp"
#include "bencode/bencode.hpp"
#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"
#include "cli/output.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "magnet/magnet.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"

namespace velmora::cli {

namespace {

// The save directory a new task would get, read without load_state's side
// effects: inspect must create and write nothing.
std::string stored_default_save_dir() {
    // A state file that cannot be read or parsed is no error here; either case falls through to
    // the default settings.
    if (auto text = read_state_file(state_file_location())) {
        auto state = parse_state(*text);
        if (state) return state->settings.default_save_dir;
    }
    return default_settings().default_save_dir;
}

}  // namespace

int run_inspect(const CliOptions& options) {
    const std::string save_dir = options.save_dir ? *options.save_dir : stored_default_save_dir();
    const std::string source = trim_argument(options.operands.at(0));
    Result<TorrentItem> item;
    if (looks_like_magnet(source)) {
        auto imported = import_magnet_text(source, save_dir);
        if (imported)
            item = std::move(*imported);
        else
            item = fail(error_text(imported.error()));
    } else {
        auto bytes = read_torrent_source(source);
        if (!bytes) {
            print_error(bytes.error());
            return kExitFailure;
        }
        auto imported = import_torrent_bytes(*bytes, save_dir);
        if (imported)
            item = std::move(*imported);
        else
            item = fail(error_text(imported.error()));
    }
    if (!item) {
        print_error(item.error());
        return kExitFailure;
    }
    print_out(serialize_torrent_item(*item) + "\n");
    return kExitOk;
}

int run_create(const CliOptions& options) {
    CreateOptions create;
    create.trackers = options.trackers_given
                          ? options.trackers
                          : std::vector<std::string>{std::string(default_tracker_url())};
    create.comment = options.comment ? *options.comment : std::string(kDefaultWizardComment);
    create.web_seeds = options.web_seeds;
    create.source_tag = options.source_tag.value_or(std::string());
    create.private_torrent = options.private_torrent;
    create.piece_length = options.piece_length;
    auto created = create_torrent(options.operands.at(0), create, options.operands.at(1));
    if (!created) {
        print_error(error_text(created.error()));
        return kExitFailure;
    }
    for (const std::string& path : created->left_out) print_error("left out: " + path);
    for (const std::string& url : created->refused_urls)
        print_error("refused by the address guard, not written: " + url);
    const Bytes* bytes = &created->bytes;
    // The info hash is the SHA-1 of the info dictionary exactly as written.
    auto decoded = bencode_decode(*bytes);
    if (!decoded || !decoded->info_span_found) {
        print_error("info dictionary missing from the written file");
        return kExitFailure;
    }
    std::span<const uint8_t> info(bytes->data() + decoded->info_start,
                                  decoded->info_end - decoded->info_start);
    print_out(to_hex(sha1(info)) + "\n");
    return kExitOk;
}

}  // namespace velmora::cli
