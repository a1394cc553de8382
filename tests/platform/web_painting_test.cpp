// How the web view is told to paint: page painting on the CPU where GL can
// only be software, the accelerated renderer off only where it paints
// nothing, and every choice the operator made left as given.
#include "platform/web_painting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// A scratch directory that stands in for the device and module files. The constructor clears what
// an interrupted run left behind and always creates dri, so a case without entries sees an empty
// directory, not a missing one.
struct Machine {
  fs::path root;
  explicit Machine(const std::string& name) : root(fs::temp_directory_path() / ("korvane-painting-" + name)) {
    fs::remove_all(root);
    fs::create_directories(root / "dri");
  }
  ~Machine() { fs::remove_all(root); }
  // Creates parent directories as needed. The dri entries are empty plain files, so only their
  // names can matter to the choice.
  void file(const std::string& rel, const std::string& text = "") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

}  // namespace

// The wanted text is the settings to make, one NAME=value line each, and empty when nothing is to
// be changed.
TEST(WebPainting, ChoosesFromTheRenderNodesTheDriverAndWhatTheOperatorSet) {
  struct Case {
    const char* name;
    std::vector<std::string> dri;  // entries under /dev/dri
    std::string modules;           // /proc/modules
    const char* modeset;           // nvidia_drm's modeset parameter, null: absent
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string cpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1\n";
  const std::string off = "WEBKIT_DISABLE_DMABUF_RENDERER=1\n";
  // card0 alone still gives CPU painting; it takes a renderD entry to avoid it. The two settings
  // are independent: the last case has the nvidia module without modeset and no render node, and
  // gets both lines, the renderer's first.
  const Case cases[] = {
      {"no_dri", {}, "", nullptr, {}, cpu},
      {"display_only", {"card0"}, "simpledrm 16384 1 - Live 0x0\n", nullptr, {}, cpu},
      {"gpu", {"card0", "renderD128"}, "i915 3444736 3 - Live 0x0\n", nullptr, {}, ""},
      {"gpu_forced_software", {"renderD128"}, "", nullptr, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, cpu},
      {"gpu_software_off", {"renderD128"}, "", nullptr, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, ""},
      {"operator_chose_gpu_painting", {}, "", nullptr, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, ""},
      {"nvidia_no_modeset", {"renderD128"}, "nvidia 56000000 2 nvidia_modeset, Live 0x0\n", "N", {}, off},
      {"nvidia_modeset_unknown", {"renderD128"}, "nvidia 56000000 2 - Live 0x0\n", nullptr, {}, off},
      {"nvidia_modeset", {"renderD128"}, "nvidia 56000000 2 - Live 0x0\n", "Y", {}, ""},
      {"nvidia_operator_kept_renderer", {"renderD128"}, "nvidia 56000000 2 - Live 0x0\n", "N",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, ""},
      {"nvidia_no_render_node", {}, "nvidia 56000000 2 - Live 0x0\n", "N", {}, off + cpu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.name);
    for (const auto& e : c.dri) m.file("dri/" + e);
    m.file("modules", c.modules);
    // Null leaves the file out, and with the nvidia module loaded that counts like "N".
    if (c.modeset) m.file("modeset", c.modeset);
    // Answers from the case's map, so the environment of the machine running the tests has no
    // influence. Like getenv it returns null for an unset name, which keeps "unset" apart from a
    // given "0".
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(web_painting_choice(m.root / "dri", m.root / "modules", m.root / "modeset", get), c.want);
  }
}

TEST(WebPainting, AChoiceMadeBeforeTheProgramStartsStands) {
  // This test goes through the real process environment, so the variable is removed again at the
  // end to keep it from later tests.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  choose_web_painting();
  EXPECT_STREQ(getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
  unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}
