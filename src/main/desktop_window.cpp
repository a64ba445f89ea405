#include "desktop_window.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "app/client_app.hpp"
#include "app/close_request.hpp"
#include "app/input_replay.hpp"
#include "app/single_instance.hpp"
#include "app/ui/fonts.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/swarm.hpp"
#include "rpc/remote_control.hpp"
#include "window_icon.hpp"

namespace velmora {

namespace {

// What the GLFW callbacks saw since the last frame.
struct WindowEvents {
    bool close_requested = false;
    // Exposed, mapped, resized, restored or rescaled: the image on screen
    // is gone or no longer fits.
    bool needs_redraw = true;
    std::vector<std::string> dropped;
    // Keys, text, buttons, wheel and pointer moves, replayed a frame's worth
    // at a time (see InputReplay).
    InputReplay input;
};

WindowEvents& events_of(GLFWwindow* window) {
    return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window));
}

void on_close(GLFWwindow* window) {
    // The frame function decides; until then the window stays.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    events_of(window).close_requested = true;
}

void on_drop(GLFWwindow* window, int count, const char** paths) {
    for (int i = 0; i < count; ++i)
        if (paths[i] != nullptr) events_of(window).dropped.emplace_back(paths[i]);
}

void on_refresh(GLFWwindow* window) {
    events_of(window).needs_redraw = true;
}

void on_framebuffer_size(GLFWwindow* window, int, int) {
    events_of(window).needs_redraw = true;
}

void on_content_scale(GLFWwindow* window, float, float) {
    events_of(window).needs_redraw = true;
}

void on_iconify(GLFWwindow* window, int iconified) {
    if (iconified == GLFW_FALSE) events_of(window).needs_redraw = true;
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    events_of(window).input.push({.kind = InputKind::Key,
                                  .code = key,
                                  .down = action != GLFW_RELEASE,
                                  .scancode = scancode,
                                  .mods = mods});
}

void on_char(GLFWwindow* window, unsigned int codepoint) {
    events_of(window).input.push({.kind = InputKind::Text, .code = int(codepoint)});
}

void on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
    events_of(window).input.push(
        {.kind = InputKind::Button, .code = button, .down = action == GLFW_PRESS, .mods = mods});
}

void on_scroll(GLFWwindow* window, double x, double y) {
    events_of(window).input.push({.kind = InputKind::Wheel, .x = x, .y = y});
}

void on_cursor_pos(GLFWwindow* window, double x, double y) {
    events_of(window).input.push({.kind = InputKind::Move, .x = x, .y = y});
}

// The toolkit's backend reads keys, text and the wheel through its own
// callbacks and polls the pointer; ours queue them instead, and the frame
// hands the toolkit one frame's worth (installed after the backend's).
void capture_input(GLFWwindow* window) {
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorPosCallback(window, on_cursor_pos);
}

// The pointer as the replayed events left it.
struct ReplayedPointer {
    bool buttons[ImGuiMouseButton_COUNT] = {};
    bool moved = false;
    ImVec2 position;
};

// After the backend's NewFrame (which polled the live pointer), before the
// toolkit's: this frame's events, through the backend's own handlers where
// it has them so keys and modifiers map as they always did.
void replay_input(GLFWwindow* window, const std::vector<InputEvent>& frame,
                  ReplayedPointer& pointer) {
    for (const InputEvent& event : frame) {
        switch (event.kind) {
            case InputKind::Key:
                ImGui_ImplGlfw_KeyCallback(window, event.code, event.scancode,
                                           event.down ? GLFW_PRESS : GLFW_RELEASE, event.mods);
                break;
            case InputKind::Text:
                ImGui_ImplGlfw_CharCallback(window, unsigned(event.code));
                break;
            case InputKind::Wheel:
                ImGui_ImplGlfw_ScrollCallback(window, event.x, event.y);
                break;
            case InputKind::Button:
                if (event.code >= 0 && event.code < ImGuiMouseButton_COUNT)
                    pointer.buttons[event.code] = event.down;
                break;
            case InputKind::Move:
                pointer.moved = true;
                pointer.position = ImVec2(float(event.x), float(event.y));
                break;
        }
    }
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < ImGuiMouseButton_COUNT; ++i) io.MouseDown[i] = pointer.buttons[i];
    // Outside the window the backend says so (no position); inside, the
    // position is the one of the events, not where the pointer is by now.
    if (pointer.moved && io.MousePos.x > -FLT_MAX) io.MousePos = pointer.position;
}

// A later start's arguments, added as if dropped; then the window comes to
// the front.
void take_hand_offs(InstanceServer* instance, ClientApp& app, GLFWwindow* window) {
    if (instance == nullptr) return;
    InstanceServer::HandOffs hand_offs = instance->take();
    for (const std::string& argument : hand_offs.arguments) app.add_argument(argument);
    if (!hand_offs.raise) return;
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0) glfwRestoreWindow(window);
    glfwShowWindow(window);
    glfwFocusWindow(window);
    events_of(window).needs_redraw = true;
}

// The bytes of one frame's draw data (vertices, indices, commands) and the
// clear colour, to tell whether a frame looks exactly like the one shown.
// An idle window builds a frame every 400 ms; drawing an unchanged one again
// would cost more than everything else it does (the renderer may be
// software), so an unchanged frame is not drawn and the shown image stays.
class FrameImage {
  public:
    // True when the frame differs from the last one recorded.
    bool update(const ImDrawData* data, const float clear[3]) {
        next_.clear();
        append(clear, sizeof(float) * 3);
        append(&data->DisplaySize, sizeof data->DisplaySize);
        append(&data->FramebufferScale, sizeof data->FramebufferScale);
        for (int i = 0; i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            append(list->VtxBuffer.Data, size_t(list->VtxBuffer.size_in_bytes()));
            append(list->IdxBuffer.Data, size_t(list->IdxBuffer.size_in_bytes()));
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                append(&cmd.ClipRect, sizeof cmd.ClipRect);
                append(&cmd.TextureId, sizeof cmd.TextureId);
                append(&cmd.VtxOffset, sizeof cmd.VtxOffset);
                append(&cmd.IdxOffset, sizeof cmd.IdxOffset);
                append(&cmd.ElemCount, sizeof cmd.ElemCount);
                // A callback draws something the bytes do not show.
                if (cmd.UserCallback != nullptr) next_.push_back('\x01');
            }
        }
        const bool changed = next_ != shown_;
        shown_.swap(next_);
        return changed;
    }

  private:
    void append(const void* bytes, size_t size) {
        next_.append(static_cast<const char*>(bytes), size);
    }
    std::string shown_;
    std::string next_;
};

// A copy of an image drawn, in a framebuffer of its own. A visible idle
// window shows its unchanged frame again at least once a second; copying
// the kept image back costs the same whatever the frame holds, while
// drawing the frame again costs as much as its content (with a software
// renderer, most of what an idle window with a long list spends). Only a
// frame drawn as such a keep-alive is kept: one that changed is likely to
// change again, and copying every frame would cost a busy window more.
// Without the GL 3.0 framebuffer calls it keeps nothing and every frame is
// drawn. Made and released while the window's context is current.
class RetainedImage {
  public:
    RetainedImage() {
        gen_ = load<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers");
        delete_ = load<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers");
        bind_ = load<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer");
        attach_ = load<PFNGLFRAMEBUFFERTEXTURE2DPROC>("glFramebufferTexture2D");
        status_ = load<PFNGLCHECKFRAMEBUFFERSTATUSPROC>("glCheckFramebufferStatus");
        blit_ = load<PFNGLBLITFRAMEBUFFERPROC>("glBlitFramebuffer");
        usable_ = gen_ && delete_ && bind_ && attach_ && status_ && blit_;
    }
    RetainedImage(const RetainedImage&) = delete;
    RetainedImage& operator=(const RetainedImage&) = delete;

    // The kept image no longer shows what is on screen.
    void forget() { kept_ = false; }
    // After a frame was drawn into the back buffer, before the swap.
    void keep(int width, int height) {
        kept_ = false;
        if (!usable_ || width <= 0 || height <= 0) return;
        if ((width != width_ || height != height_) && !allocate(width, height)) return;
        copy(0, framebuffer_);
        kept_ = true;
    }
    // Puts the kept image into the back buffer; false when none of this
    // size is kept (the frame is drawn instead).
    bool restore(int width, int height) {
        if (!kept_ || width != width_ || height != height_) return false;
        copy(framebuffer_, 0);
        return true;
    }
    void release() {
        if (framebuffer_ != 0) delete_(1, &framebuffer_);
        if (texture_ != 0) glDeleteTextures(1, &texture_);
        framebuffer_ = texture_ = 0;
        width_ = height_ = 0;
        kept_ = false;
    }

  private:
    template <typename Function>
    static Function load(const char* name) {
        return reinterpret_cast<Function>(glfwGetProcAddress(name));
    }
    bool allocate(int width, int height) {
        release();
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        gen_(1, &framebuffer_);
        bind_(GL_FRAMEBUFFER, framebuffer_);
        attach_(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        const bool complete = status_(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        bind_(GL_FRAMEBUFFER, 0);
        if (!complete) {
            release();
            usable_ = false;  // not on this driver: draw every frame
            return false;
        }
        width_ = width;
        height_ = height;
        return true;
    }
    void copy(GLuint from, GLuint to) {
        glDisable(GL_SCISSOR_TEST);
        bind_(GL_READ_FRAMEBUFFER, from);
        bind_(GL_DRAW_FRAMEBUFFER, to);
        blit_(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        bind_(GL_FRAMEBUFFER, 0);
    }

    PFNGLGENFRAMEBUFFERSPROC gen_ = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC delete_ = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind_ = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC attach_ = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC status_ = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit_ = nullptr;
    bool usable_ = false;
    bool kept_ = false;
    GLuint framebuffer_ = 0;
    GLuint texture_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// Tests and measurements watch the window through the file named by
// VELMORA_FRAME_REPORT: after every frame shown it holds one line,
// "drawn=N settled=0|1 atlas=WxH input=I queued=Q kept=K", replaced whole
// (drawn: frames shown; settled: no glyph the drawn texts need is still
// waiting for the atlas; atlas: the font texture's size; input: events
// handed to the toolkit so far; queued: events still waiting for a frame;
// kept: frames of those shown from the kept copy instead of being drawn).
// Without the variable nothing is written.
class FrameReport {
  public:
    FrameReport() {
        const char* path = std::getenv("VELMORA_FRAME_REPORT");
        if (path != nullptr) path_ = path;
    }
    void drawn(uint64_t count, uint64_t kept, bool settled, const ImFontAtlas& atlas,
               const InputReplay& input) const {
        if (path_.empty()) return;
        const std::string temporary = path_ + ".tmp";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr) return;
        std::fprintf(file, "drawn=%llu settled=%d atlas=%dx%d input=%llu queued=%zu kept=%llu\n",
                     static_cast<unsigned long long>(count), settled ? 1 : 0, atlas.TexWidth,
                     atlas.TexHeight, static_cast<unsigned long long>(input.replayed()),
                     input.waiting(), static_cast<unsigned long long>(kept));
        if (std::fclose(file) == 0) std::rename(temporary.c_str(), path_.c_str());
    }

  private:
    std::string path_;
};

void on_glfw_error(int code, const char* text) {
    std::fprintf(stderr, "GLFW %d: %s\n", code, text);
}

// The longest wait between two frames: ticks and the display go on without
// input, and an idle window sleeps in between.
constexpr double kFrameWait = 0.4;
// Frames run without waiting after one that took input: the toolkit shows
// a click's result (a dialog opened, a tab switched) a frame after the one
// that saw it.
constexpr int kFramesAfterInput = 2;

// The wait between idle frames; VELMORA_FRAME_WAIT_MS replaces it for tests
// that must tell a frame drawn for input from one drawn on the timer.
double idle_frame_wait() {
    const char* text = std::getenv("VELMORA_FRAME_WAIT_MS");
    if (text == nullptr || *text == '\0') return kFrameWait;
    char* end = nullptr;
    const double ms = std::strtod(text, &end);
    return end != nullptr && *end == '\0' && ms > 0 && ms <= 600'000 ? ms / 1000 : kFrameWait;
}
// An unchanged frame is drawn anyway once this long has passed since the
// last drawn one while the window is visible, so an image lost without an
// event saying so (a compositor, a driver) never stays black or stale.
constexpr auto kLongestUndrawn = std::chrono::seconds(1);

// Uploads the atlas and frees the atlas's own copies of the pixels: the
// texture holds them now, and a rebuild makes new ones. At the start the
// renderer's objects are made here with the texture (its first frame would
// otherwise make them and need the pixels again).
void upload_font_texture(bool at_start) {
    if (at_start)
        ImGui_ImplOpenGL3_CreateDeviceObjects();
    else
        ImGui_ImplOpenGL3_CreateFontsTexture();
    ImGui::GetIO().Fonts->ClearTexData();
}

bool window_visible(GLFWwindow* window) {
    return glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0 &&
           glfwGetWindowAttrib(window, GLFW_ICONIFIED) == 0;
}

// What a thread of its own makes while the main thread opens the window (the
// GL driver's start is the slowest part): the application object and the
// first screen's font atlas. No toolkit context exists until it is done.
struct StartWork {
    std::unique_ptr<ClientApp> app;
    std::unique_ptr<ImFontAtlas> atlas;
    ui::FontReport fonts;
};

StartWork prepare_start(const std::vector<std::string>& arguments) {
    StartWork work;
    // The real peer, tracker and web seed tasks, the listener and the DHT node.
    (void)raise_open_file_limit();
    work.app = std::make_unique<ClientApp>(arguments, swarm_engine_options(),
                                           SaveOptions{.in_background = true, .writer = {}});
    // The loaded tasks' names are on the first screen: their characters are
    // baked with it.
    std::vector<char32_t> task_characters;
    ui::collect_task_characters(work.app->torrents, task_characters);
    work.atlas = std::make_unique<ImFontAtlas>();
    work.fonts = ui::build_first_screen_fonts(work.atlas.get(), task_characters);
    return work;
}

}  // namespace

int run_desktop(const std::vector<std::string>& arguments, const DesktopOptions& options) {
    auto preparing = std::async(std::launch::async, prepare_start, std::cref(arguments));
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return 1;
    const std::string title(ui::kWindowTitle);
    const std::string app_name(ui::kApplicationName);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "VelmoraBitTorrent");
    GLFWwindow* window = glfwCreateWindow(1380, 860, title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return 1;
    }
    glfwSetWindowSizeLimits(window, 1024, 640, GLFW_DONT_CARE, GLFW_DONT_CARE);
    std::vector<uint8_t> icon_pixels = window_icon_rgba();
    GLFWimage icon{kWindowIconSize, kWindowIconSize, icon_pixels.data()};
    glfwSetWindowIcon(window, 1, &icon);
    WindowEvents events;
    glfwSetWindowUserPointer(window, &events);
    glfwSetWindowCloseCallback(window, on_close);
    glfwSetDropCallback(window, on_drop);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
    glfwSetWindowContentScaleCallback(window, on_content_scale);
    glfwSetWindowIconifyCallback(window, on_iconify);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    StartWork started = preparing.get();
    std::unique_ptr<ClientApp> app = std::move(started.app);

    IMGUI_CHECKVERSION();
    ImGuiContext* context = ImGui::CreateContext(started.atlas.get());
    ImGui::GetIO().IniFilename = nullptr;  // the state file is the only file we keep
    ImGui::GetIO().FontDefault = started.fonts.proportional;
    // Tab, arrows, Enter and Space move and act in dialogs; Escape closes menus.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    capture_input(window);
    if (options.instance != nullptr) options.instance->set_wake([] { glfwPostEmptyEvent(); });
    ImGui_ImplOpenGL3_Init("#version 130");
    ui::apply_theme(context, app->settings.theme);
    upload_font_texture(true);
    if (options.after_start) options.after_start(*app);

    // Serves remotes while the settings ask for it; a request ends the
    // window's wait for events at once.
    rpc::RemoteSwitch remote([] { glfwPostEmptyEvent(); });

    ui::UiState ui_state;
    ui::TaskGlyphs task_glyphs;
    FrameImage frame_image;
    RetainedImage retained;
    const FrameReport frame_report;
    uint64_t drawn_frames = 0;
    uint64_t kept_frames = 0;
    ClientApp::Clock::time_point last_drawn{};
    ReplayedPointer pointer;
    const double frame_wait = idle_frame_wait();
    int quick_frames = 1;  // the first frame comes at once
    bool running = true;
    while (running) {
        if (quick_frames > 0 || !events.input.empty())
            glfwPollEvents();
        else
            glfwWaitEventsTimeout(frame_wait);
        quick_frames = std::max(0, quick_frames - 1);

        std::vector<std::string> dropped;
        dropped.swap(events.dropped);
        const bool close_requested = events.close_requested;
        events.close_requested = false;
        FrameStart start = run_frame_start(*app, close_requested, ClientApp::Clock::now(), dropped);
        if (start.close == CloseOutcome::Close) running = false;
        if (start.close == CloseOutcome::Minimize) glfwIconifyWindow(window);
        remote.update(*app, ClientApp::Clock::now());
        take_hand_offs(options.instance, *app, window);

        // Characters the tasks show that the atlas lacks: rebuilt between
        // frames, so no frame draws with fonts that change under it.
        if (task_glyphs.update(context, app->torrents, app->change_count(),
                               ClientApp::Clock::now())) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            upload_font_texture(false);
            events.needs_redraw = true;  // same texture id, new pixels
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        const std::vector<InputEvent> input = events.input.take_frame();
        replay_input(window, input, pointer);
        if (!input.empty()) quick_frames = kFramesAfterInput;
        ImGui::NewFrame();
        ui::draw_frame(*app, ui_state);
        ImGui::Render();
        const ui::Rgba clear_rgba = ui::palette_for(app->settings.theme).background;
        const float clear[3] = {float(clear_rgba.r) / 255.0f, float(clear_rgba.g) / 255.0f,
                                float(clear_rgba.b) / 255.0f};
        const bool changed = frame_image.update(ImGui::GetDrawData(), clear);
        const auto now = ClientApp::Clock::now();
        const bool overdue = now - last_drawn >= kLongestUndrawn && window_visible(window);
        if (changed || events.needs_redraw || overdue) {
            // Only the keep-alive of an unchanged frame may show the kept image.
            const bool again = !changed && !events.needs_redraw;
            events.needs_redraw = false;
            last_drawn = now;
            int width = 0;
            int height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            if (again && retained.restore(width, height)) {
                ++kept_frames;
            } else {
                glViewport(0, 0, width, height);
                glClearColor(clear[0], clear[1], clear[2], 1.0f);
                glClear(GL_COLOR_BUFFER_BIT);
                ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                if (again)
                    retained.keep(width, height);
                else
                    retained.forget();
            }
            glfwSwapBuffers(window);
            frame_report.drawn(++drawn_frames, kept_frames,
                               task_glyphs.settled(app->change_count()), *ImGui::GetIO().Fonts,
                               events.input);
        }

        if (ui_state.minimize_requested) {
            ui_state.minimize_requested = false;
            glfwIconifyWindow(window);
        }
        if (ui_state.close_requested) {
            // The close dialog asked the window to close: the next frame
            // handles it as a close request (and finds exit_confirmed set).
            ui_state.close_requested = false;
            events.close_requested = true;
            glfwPostEmptyEvent();
        }
        if (running && options.after_frame && !options.after_frame(*app)) {
            app->save_state();
            running = false;
        }
    }

    remote.stop();
    app.reset();
    retained.release();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    started.atlas.reset();  // the context's, but not owned by it
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

}  // namespace velmora
