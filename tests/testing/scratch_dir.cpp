/*
 * Implements the scratch folder that lives as long as its object, plus helpers that write and read
 * whole files and locate the test data.
 */
#include "testing/scratch_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace velmora::testing {

ScratchDir::ScratchDir() {
    std::random_device rd;
    // The process id separates test programs running at once; the random number separates folders
    // within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("velmora-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the increment that descends into this entry, so a folder lacking owner
        // permissions can be opened by then.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // Tried even if the loop stopped early; the error code keeps filesystem errors from throwing
    // out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // An ofstream does not create missing folders.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

std::filesystem::path data_dir(std::string_view area) {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    const std::filesystem::path tests =
        source ? std::filesystem::path(source) / "tests" : std::filesystem::path(".");
    return tests / "data" / area;
}

// A file that cannot be opened yields an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace velmora::testing
