// The probe both pages of the typing benchmark run. For every input event it
// notes, as milliseconds since the epoch (so the benchmark can set them
// against the moment it pressed the key): the key's arrival in the page
// (keydown), the input event, the end of the page's own handling of it (the
// event back at the window), the start of the next animation frame and the frame that shows the character drawn
// (the task after the next animation frame). Plain text, no core headers: the
// bare web view includes it too.
#pragma once

namespace korvane::bench {

// Installs the probe once; window.__typed collects [keydown, input, handled,
// frame, drawn] per character.
inline constexpr const char* kTypingProbe =
    "if (!window.__typed) { window.__typed = []; let key = 0, open = null;"
    " const now = () => performance.timeOrigin + performance.now();"
    " window.addEventListener('keydown', () => { key = now(); }, true);"
    " document.addEventListener('input', () => { const e = open = [key, now(), 0, 0, 0];"
    "   requestAnimationFrame(() => { e[3] = now(); setTimeout(() => { e[4] = now(); window.__typed.push(e); }, 0); }); }, true);"
    " window.addEventListener('input', () => { if (open) open[2] = now(); open = null; }); }"
    " return true";

}  // namespace korvane::bench
