#include "bt_engine/task_seams.hpp"

#include <mutex>

namespace velmora {

namespace {
std::mutex& seams_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
TaskSeams& seams_cell() {
    // Never destroyed: detached engine threads may still read it while the
    // process exits.
    static auto* seams = new TaskSeams();
    return *seams;
}
}  // namespace

void install_task_seams(TaskSeams seams) {
    std::lock_guard lock(seams_mutex());
    seams_cell() = std::move(seams);
}

TaskSeams current_task_seams() {
    std::lock_guard lock(seams_mutex());
    return seams_cell();
}

}  // namespace velmora
