// How the web view paints on this computer, chosen before the toolkit starts
// (the web process reads it from the environment when it is spawned).
#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace korvane {

// True when GL here can only be rendered in software: no GPU render node
// under `dri_dir` that this user may open, or software GL forced through
// `libgl_always_software` (the value of LIBGL_ALWAYS_SOFTWARE, null if unset).
bool software_gl_only(const std::filesystem::path& dri_dir, const char* libgl_always_software);

// The environment variables to set, as "NAME=value" lines, for this computer:
// the accelerated renderer off where it is known to paint nothing, and page
// painting on the CPU where GL is software only. A variable the operator set
// is never among them.
std::string web_painting_choice(const std::filesystem::path& dri_dir, const std::filesystem::path& proc_modules,
                                const std::filesystem::path& nvidia_modeset, const std::function<const char*(const char*)>& get);

// Applies web_painting_choice for this computer to the process environment.
void choose_web_painting();

}  // namespace korvane
