// Gives every file of a torrent its own path. Sanitising works path by path,
// so two different names can come out equal ("a:b" and "a_b"), or one file's
// path can be another's folder; their pieces would then overwrite each other
// on disk. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Longest file name component Linux file systems accept, in bytes.
inline constexpr size_t kMaxComponentBytes = 255;

// The longest prefix of `text` of at most `max_bytes` that ends on a UTF-8
// character boundary, with white space at its end trimmed.
std::string_view cut_utf8_component(std::string_view text, size_t max_bytes);

// Paths clash when they are equal or one is a folder of the other; bytes
// compared exactly.
bool paths_clash(std::string_view a, std::string_view b);

// `path` with empty and "." components dropped and each ".." taking away the
// component before it (none left: "unnamed_file.dat"): the file the path
// names on disk, so that "a/./b" and "a/b" are seen to be one file.
std::string normalized_path(std::string_view path);

// The paths to use, one per input path in order, each normalised first. A path that clashes with an
// earlier one gets a component renamed to "stem_N.ext" (N from 2): its last
// component when it equals an earlier path or an earlier path's folder,
// otherwise the shortest of its folders that equals an earlier path. N is the
// smallest that clashes with no path assigned so far and equals no input path.
std::vector<std::string> assign_distinct_paths(const std::vector<std::string>& paths);

}  // namespace velmora
