#include "app/input_replay.hpp"

#include <algorithm>

namespace velmora {

void InputReplay::push(const InputEvent& event) {
    if (event.kind == InputKind::Move && !waiting_.empty() &&
        waiting_.back().kind == InputKind::Move) {
        waiting_.back() = event;
        return;
    }
    if (waiting_.size() >= kMostWaiting) return;
    waiting_.push_back(event);
}

std::vector<InputEvent> InputReplay::take_frame() {
    std::vector<InputEvent> frame;
    bool other_than_moves = false;
    bool key_pressed = false;
    std::vector<int> keys_changed;
    while (!waiting_.empty()) {
        // A copy: the front is popped before the loop is done with it.
        const InputEvent event = waiting_.front();
        bool fits = true;
        switch (event.kind) {
            case InputKind::Move:
            case InputKind::Wheel:
                break;
            case InputKind::Button:
                fits = !other_than_moves;
                break;
            case InputKind::Key:
                // After a press nothing key-related joins: a shortcut is
                // judged by the frame's final modifier state, and a modifier
                // is often released before the key it went with.
                fits = !key_pressed && std::find(keys_changed.begin(), keys_changed.end(),
                                                 event.code) == keys_changed.end();
                break;
            case InputKind::Text:
                fits = !key_pressed;
                break;
        }
        if (!fits) break;
        if (event.kind != InputKind::Move) other_than_moves = true;
        if (event.kind == InputKind::Key) {
            keys_changed.push_back(event.code);
            key_pressed |= event.down;
        }
        frame.push_back(event);
        waiting_.pop_front();
        if (event.kind == InputKind::Button) break;
    }
    replayed_ += frame.size();
    return frame;
}

}  // namespace velmora
