// The window's input events, a frame's worth at a time: a quick key sequence
// and a click in one pause between frames come out in as many frames as the
// toolkit needs to see each of them, in order.
#include "app/input_replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

InputEvent key(int code, bool down) {
    return {.kind = InputKind::Key, .code = code, .down = down};
}
InputEvent text(char c) {
    return {.kind = InputKind::Text, .code = c};
}
InputEvent button(bool down) {
    return {.kind = InputKind::Button, .code = 0, .down = down};
}
InputEvent move(double x) {
    return {.kind = InputKind::Move, .x = x};
}

// One letter per event: K/k key down/up (code in the next character), T
// text, B/b button down/up, M move; frames separated by '|'.
std::string frames_of(const std::vector<InputEvent>& events) {
    InputReplay replay;
    for (const InputEvent& event : events) replay.push(event);
    std::string shown;
    for (int i = 0; i < 100 && !replay.empty(); ++i) {
        if (!shown.empty()) shown += '|';
        for (const InputEvent& event : replay.take_frame()) {
            switch (event.kind) {
                case InputKind::Key:
                    shown += event.down ? 'K' : 'k';
                    shown += char(event.code);
                    break;
                case InputKind::Text:
                    shown += 'T';
                    shown += char(event.code);
                    break;
                case InputKind::Button:
                    shown += event.down ? 'B' : 'b';
                    break;
                case InputKind::Move:
                    shown += 'M';
                    break;
                case InputKind::Wheel:
                    shown += 'W';
                    break;
            }
        }
    }
    return shown;
}

TEST(InputReplay, FramesKeepEveryEventApartAndInOrder) {
    constexpr int kCtrl = 'C';
    constexpr int kBack = '<';
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        std::string frames;
    };
    const std::vector<Case> cases = {
        {"click inside one pause", {move(1), move(2), button(true), button(false)}, "MB|b"},
        {"double click", {button(true), button(false), button(true), button(false)}, "B|b|B|b"},
        {"typing",
         {key('a', true), text('a'), key('a', false), key('b', true), text('b')},
         "Ka|TakaKb|Tb"},
        // Ctrl+A then BackSpace as a quick typist (and xdotool) sends them:
        // Ctrl goes up before A does. Select all with Ctrl down, then delete.
        {"select all and delete",
         {key(kCtrl, true), key('a', true), key(kCtrl, false), key('a', false), key(kBack, true),
          key(kBack, false)},
         "KC|Ka|kCkaK<|k<"},
        {"text before a key press stays before it", {text('x'), key(kBack, true)}, "TxK<"},
        {"a click after typing waits", {text('x'), button(true), move(5)}, "Tx|B|M"},
    };
    for (const Case& c : cases) EXPECT_EQ(frames_of(c.events), c.frames) << c.what;
}

TEST(InputReplay, MovesMergeAndTheQueueIsBounded) {
    InputReplay replay;
    for (int i = 0; i < 10; ++i) replay.push(move(i));
    EXPECT_EQ(replay.waiting(), 1u);
    EXPECT_EQ(replay.take_frame().front().x, 9);
    for (size_t i = 0; i < InputReplay::kMostWaiting + 10; ++i) replay.push(text('x'));
    EXPECT_EQ(replay.waiting(), InputReplay::kMostWaiting);
    EXPECT_EQ(replay.take_frame().size(), InputReplay::kMostWaiting);  // text runs together
    EXPECT_EQ(replay.replayed(), InputReplay::kMostWaiting + 1);
}

}  // namespace
}  // namespace velmora
