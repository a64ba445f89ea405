// Deleting a task's payload files ("× 保存ファイルごと完全削除"). Interface
// thread. Only the task's own files are touched: folders stay in place and
// nothing outside the task's save directory is ever removed.
#pragma once

#include "model/records.hpp"

namespace velmora {

// Removes save_dir/relative_path for every file entry that exists and is not
// a folder. Failures are ignored. A relative path that is absolute, holds a
// ".." component, or leads through a symbolic link below save_dir is skipped:
// state files can be edited by hand, so sanitised paths are not taken on trust.
// Returns the number of files removed.
size_t delete_payload_files(const TorrentItem& item);

}  // namespace velmora
