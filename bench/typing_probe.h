// The probe both pages of the typing benchmark run: for every input event it
// notes when the frame that shows the new character has been drawn (the task
// after the next animation frame), as milliseconds since the epoch, so the
// benchmark can set it against the moment it pressed the key. Plain text, no
// core headers: the bare web view includes it too.
#pragma once

namespace korvane::bench {

// Installs the probe once; window.__typed collects the times.
inline constexpr const char* kTypingProbe =
    "if (!window.__typed) { window.__typed = [];"
    " document.addEventListener('input', () => requestAnimationFrame(() => setTimeout(() =>"
    " window.__typed.push(performance.timeOrigin + performance.now()), 0)), true); }"
    " return true";

}  // namespace korvane::bench
