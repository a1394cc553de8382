#include "platform/web_painting.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace korvane {
namespace fs = std::filesystem;

bool software_gl_only(const fs::path& dri_dir, const char* libgl_always_software) {
  if (libgl_always_software && *libgl_always_software && std::strcmp(libgl_always_software, "0") != 0 &&
      std::strcmp(libgl_always_software, "false") != 0)
    return true;
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 && access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

namespace {

// The accelerated renderer paints nothing under the proprietary NVIDIA driver
// without kernel mode setting.
bool accelerated_renderer_known_blank(const fs::path& proc_modules, const fs::path& nvidia_modeset) {
  std::ifstream modules(proc_modules);
  std::string line;
  bool nvidia = false;
  while (std::getline(modules, line)) {
    if (line.rfind("nvidia ", 0) == 0) nvidia = true;
  }
  if (!nvidia) return false;
  std::ifstream modeset(nvidia_modeset);
  std::string value;
  return !(modeset >> value) || value != "Y";
}

}  // namespace

// The web view's accelerated renderer paints on its own threads, also without
// a GPU (it falls back to shared memory there); turned off, every repaint runs
// on the web process's main thread and typing trails, so it stays on except
// where it is known to paint nothing. Without a GPU its page painting goes
// through software GL, which costs about twice the CPU of painting on the CPU
// for the same frames, and on a busy computer every keystroke waits for it:
// there the page is painted on the CPU. An operator who still sees a blank
// window sets WEBKIT_DISABLE_DMABUF_RENDERER=1, which is left as given, as is
// any choice of painting they made.
std::string web_painting_choice(const fs::path& dri_dir, const fs::path& proc_modules, const fs::path& nvidia_modeset,
                                const std::function<const char*(const char*)>& get) {
  std::ostringstream out;
  if (!get("WEBKIT_DISABLE_DMABUF_RENDERER") && accelerated_renderer_known_blank(proc_modules, nvidia_modeset))
    out << "WEBKIT_DISABLE_DMABUF_RENDERER=1\n";
  if (!get("WEBKIT_SKIA_ENABLE_CPU_RENDERING") && software_gl_only(dri_dir, get("LIBGL_ALWAYS_SOFTWARE")))
    out << "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1\n";
  return out.str();
}

void choose_web_painting() {
  std::istringstream lines(web_painting_choice("/dev/dri", "/proc/modules", "/sys/module/nvidia_drm/parameters/modeset",
                                               [](const char* name) -> const char* { return std::getenv(name); }));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 0);
  }
}

}  // namespace korvane
