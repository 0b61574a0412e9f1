#pragma once
// How the web view draws. WebKit's accelerated path needs a GPU; on a machine without one it
// runs on Mesa's software rasteriser, which starts later, draws every frame slower than
// WebKit's own CPU painter and holds some 200 MB more across the processes.

#include <filesystem>

namespace varn {

// True when the folder (normally /dev/dri) holds a render node this user may open for
// reading and writing.
bool gpu_render_node_available(const std::filesystem::path& dri_folder = "/dev/dri");

// Without a GPU, tells WebKit before it starts that it will paint on the CPU, so the web
// context is made without setting up a GL display first: that set-up put ~180 ms before the
// window's first frame (WebKit still loads its GL libraries later, off that path). A value
// already in the environment is kept. Call before GTK and any other thread start.
void choose_cpu_painting(bool gpu_available);

}  // namespace varn
