// The window's input events between two frames, handed to the toolkit a
// frame's worth at a time. The toolkit sees each key and button as one
// state per frame and handles a frame's text before its keys, so a press
// and release inside one frame would be lost and a key typed after some
// text would act before it. Each frame therefore takes events in order and
// stops before the first one the toolkit could not tell apart from those
// already taken; the rest wait for the next frame (which the window then
// runs at once). No GUI types; interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace velmora {

enum class InputKind : uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3, Text = 4 };

struct InputEvent {
    InputKind kind = InputKind::Move;
    int code = 0;       // Button: the button; Key: the key; Text: the code point
    bool down = false;  // Button, Key (a repeat counts as down)
    int scancode = 0;   // Key
    int mods = 0;       // Button, Key
    double x = 0;       // Move: position; Wheel: offsets
    double y = 0;
};

class InputReplay {
  public:
    // Beyond this many waiting events new ones are dropped (a stuck frame
    // loop must not grow without bound); moves in a row become one.
    static constexpr size_t kMostWaiting = 4096;

    void push(const InputEvent& event);
    // The next frame's events: in order, up to the first that must wait.
    //  - a button change ends the frame (nothing after it joins);
    //  - a button change waits for the next frame when anything but moves
    //    was taken;
    //  - a key changes once per frame, and a key press is the frame's last
    //    key event (Ctrl goes up before the A of a Ctrl+A is released);
    //  - text waits when a key was pressed in the frame (it would act first).
    std::vector<InputEvent> take_frame();
    bool empty() const { return waiting_.empty(); }
    size_t waiting() const { return waiting_.size(); }
    // Events handed out so far.
    uint64_t replayed() const { return replayed_; }

  private:
    std::deque<InputEvent> waiting_;
    uint64_t replayed_ = 0;
};

}  // namespace velmora
