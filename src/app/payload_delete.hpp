// Deleting a task's payload files ("× 保存ファイルごと完全削除"). Interface
// thread. Only the task's own files and then its own folders that are empty
// afterwards are touched; the save directory itself, a folder still holding
// anything, and everything outside the task's paths stay.
#pragma once

#include "model/records.hpp"

namespace velmora {

// Removes save_dir/relative_path for every file entry that exists and is not
// a folder. Failures are ignored. A relative path that is absolute, holds a
// ".." component, or leads through a symbolic link below save_dir is skipped:
// state files can be edited by hand, so sanitised paths are not taken on trust.
// Then removes the folders of those paths (deepest first) that are empty,
// never the save directory itself. Returns the number of files removed.
size_t delete_payload_files(const TorrentItem& item);

}  // namespace velmora
