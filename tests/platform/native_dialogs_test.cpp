#include "platform/native_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::platform {
namespace {

using testing::EnvGuard;
using testing::ScratchDir;

// ---- Arguments for each kind of dialog ----
struct ArgumentCase {
    const char* what;
    NativeDialogRequest request;
    // One element per argument word, so a filter such as "--file-filter=Torrent | *.torrent" stays
    // a single element despite its blanks.
    std::vector<std::string> expected;
};

// The folder row passes a filter and expects none back, because the filter argument belongs to
// opening and saving. The overwrite argument appears only in the row whose fourth field is true.
TEST(ZenityArguments, EachKindOfDialog) {
    // Extensions are given without dot or star; the arguments add both and join several with a
    // blank, so mkv and mp4 become "*.mkv *.mp4".
    const FileTypeFilter torrent{"Torrent", {"torrent"}};
    const ArgumentCase cases[] = {
        {"open, any file", {NativeDialogKind::OpenFile, std::nullopt, ""}, {"--file-selection"}},
        {"open, filtered",
         {NativeDialogKind::OpenFile, torrent, ""},
         {"--file-selection", "--file-filter=Torrent | *.torrent"}},
        {"folder",
         {NativeDialogKind::PickFolder, torrent, ""},
         {"--file-selection", "--directory"}},
        {"save with name",
         {NativeDialogKind::SaveFile, torrent, "created_package.torrent"},
         {"--file-selection", "--save", "--filename=created_package.torrent",
          "--file-filter=Torrent | *.torrent"}},
        {"save, overwrite confirmed",
         {NativeDialogKind::SaveFile, torrent, "created_package.torrent", true},
         {"--file-selection", "--save", "--filename=created_package.torrent", "--confirm-overwrite",
          "--file-filter=Torrent | *.torrent"}},
        {"two extensions",
         {NativeDialogKind::OpenFile, FileTypeFilter{"Media", {"mkv", "mp4"}}, ""},
         {"--file-selection", "--file-filter=Media | *.mkv *.mp4"}},
    };
    for (const ArgumentCase& c : cases)
        EXPECT_EQ(zenity_arguments(c.request), c.expected) << c.what;
}

// ---- Running the dialog program (a stand-in on PATH) ----

// A `zenity` that records its arguments, prints ANSWER and exits with CODE.
class StandInDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The answer goes through printf '%b', which expands backslash escapes, so a test can ask
        // for a line end or a raw byte. An unset exit code counts as 0.
        const std::string script =
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VELMORA_ZENITY_LOG\"\n"
            "[ -n \"$VELMORA_ZENITY_SLEEP\" ] && sleep \"$VELMORA_ZENITY_SLEEP\"\n"
            "printf '%b' \"$VELMORA_ZENITY_ANSWER\"\n"
            "exit \"${VELMORA_ZENITY_CODE:-0}\"\n";
        testing::write_file(dir_ / "bin/zenity", script);
        ::chmod((dir_ / "bin/zenity").c_str(), 0755);
        // The scratch folder comes first so that the script wins over an installed zenity. The
        // system folders stay because the script looks up sleep there.
        env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
        env_.set("VELMORA_ZENITY_LOG", (dir_ / "argv.txt").string());
        env_.unset("VELMORA_ZENITY_SLEEP");
    }

    // Polls like the frame loop, a bounded number of frames.
    static NativeDialogState run(NativeDialog& dialog) {
        // 1000 polls with 10 ms between them give a dialog at least 10 seconds. After that the
        // result is Open, which fails the caller's assertion instead of hanging the test run.
        for (int frame = 0; frame < 1000; ++frame) {
            const NativeDialogState state = dialog.poll();
            if (state != NativeDialogState::Open) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return NativeDialogState::Open;
    }

    ScratchDir dir_;
    EnvGuard env_;
};

TEST_F(StandInDialog, ChosenPathComesBackWithoutItsLineEnd) {
    env_.set("VELMORA_ZENITY_ANSWER", "/home/user/My Files/a b.torrent\\n");
    env_.set("VELMORA_ZENITY_CODE", "0");
    auto dialog =
        NativeDialog::start({NativeDialogKind::SaveFile, FileTypeFilter{"Torrent", {"torrent"}},
                             "created_package.torrent"});
    ASSERT_TRUE(dialog.has_value()) << dialog.error().reason;
    ASSERT_EQ(run(*dialog), NativeDialogState::Chosen);
    EXPECT_EQ(dialog->chosen_path(), "/home/user/My Files/a b.torrent");
    // Every argument reached the program as its own word.
    EXPECT_EQ(testing::read_file(dir_ / "argv.txt"),
              "--file-selection\n--save\n--filename=created_package.torrent\n"
              "--file-filter=Torrent | *.torrent\n");
    EXPECT_EQ(dialog->poll(), NativeDialogState::Chosen);  // the answer stays
}

TEST_F(StandInDialog, CancelAndEmptyAnswerAreNoChoice) {
    // A choice needs both exit code 0 and a non-empty answer. The rows break one or both: a path
    // printed with code 1 or 5 is dropped, and code 0 with no output is a cancel too.
    struct Case {
        const char* answer;
        const char* code;
    } cases[] = {{"", "1"}, {"/tmp/x\\n", "1"}, {"", "0"}, {"/tmp/x\\n", "5"}};
    for (const Case& c : cases) {
        env_.set("VELMORA_ZENITY_ANSWER", c.answer);
        env_.set("VELMORA_ZENITY_CODE", c.code);
        auto dialog = NativeDialog::start({NativeDialogKind::OpenFile, std::nullopt, ""});
        ASSERT_TRUE(dialog.has_value());
        EXPECT_EQ(run(*dialog), NativeDialogState::Cancelled) << c.answer << " / " << c.code;
        EXPECT_EQ(dialog->chosen_path(), "");
    }
}

TEST_F(StandInDialog, InvalidUtf8BecomesReplacementCharacter) {
    // The script receives \0377, which '%b' turns into the single byte 0xFF. That byte cannot
    // occur in UTF-8, so the path carries U+FFFD, the bytes EF BF BD, in its place.
    env_.set("VELMORA_ZENITY_ANSWER", "/data/\\0377name\\n");
    env_.set("VELMORA_ZENITY_CODE", "0");
    auto dialog = NativeDialog::start({NativeDialogKind::PickFolder, std::nullopt, ""});
    ASSERT_TRUE(dialog.has_value());
    ASSERT_EQ(run(*dialog), NativeDialogState::Chosen);
    EXPECT_EQ(dialog->chosen_path(), "/data/\xEF\xBF\xBDname");
    EXPECT_EQ(testing::read_file(dir_ / "argv.txt"), "--file-selection\n--directory\n");
}

TEST_F(StandInDialog, PollNeverWaitsForAnOpenDialog) {
    // The script sleeps far longer than three polls take, so a poll that waited for the child
    // would return its answer instead of Open.
    env_.set("VELMORA_ZENITY_SLEEP", "30");
    env_.set("VELMORA_ZENITY_ANSWER", "/tmp/x\\n");
    auto dialog = NativeDialog::start({NativeDialogKind::OpenFile, std::nullopt, ""});
    ASSERT_TRUE(dialog.has_value());
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(dialog->poll(), NativeDialogState::Open);
    // Dropping the handle ends the dialog; moving it keeps one owner.
    NativeDialog moved = std::move(*dialog);
    EXPECT_EQ(moved.poll(), NativeDialogState::Open);
}

TEST_F(StandInDialog, MissingProgramIsAClearError) {
    env_.set("PATH", (dir_ / "empty").string());
    auto dialog = NativeDialog::start({NativeDialogKind::OpenFile, std::nullopt, ""});
    ASSERT_FALSE(dialog.has_value());
    EXPECT_EQ(dialog.error().kind, DialogError::ProgramMissing);
}

}  // namespace
}  // namespace velmora::platform
