// The reference of the start-up bench: the smallest Dear ImGui + GLFW +
// OpenGL 3 window, the main window's size, one line of text in the
// toolkit's built-in font, drawn every 400 ms as the client's idle window
// is woken. Like the client, it reports its drawn frames to the file named
// by VELMORA_FRAME_REPORT ("drawn=N settled=1"), so the bench times both
// the same way. Built by bench/desktop/start_bench.sh, not by CMake.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void report_frame(const char* path, unsigned long drawn) {
    if (path == nullptr || *path == '\0') return;
    const std::string temporary = std::string(path) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file, "drawn=%lu settled=1\n", drawn);
    std::fclose(file);
    std::rename(temporary.c_str(), path);
}

}  // namespace

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(1380, 860, "minimal window", nullptr, nullptr);
    if (window == nullptr) return 1;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    const char* report = std::getenv("VELMORA_FRAME_REPORT");
    unsigned long drawn = 0;
    while (!glfwWindowShouldClose(window)) {
        if (drawn == 0)
            glfwPollEvents();
        else
            glfwWaitEventsTimeout(0.4);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("reference", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("minimal Dear ImGui window");
        ImGui::End();
        ImGui::Render();
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.04f, 0.05f, 0.09f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        report_frame(report, ++drawn);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
