// Copying text to the system clipboard through a helper program.
//
// On Linux the helper is wl-copy (only when WAYLAND_DISPLAY is set), else
// xclip or xsel (only when DISPLAY is set), whichever is found first on PATH;
// on macOS it is pbcopy. The helper is started directly (posix_spawn, an
// argument vector, no shell) with the text on its standard input. X11 and
// Wayland helpers keep running to serve the clipboard; this process keeps
// their ids and ends exactly those processes at applicationShutdown.
#pragma once

#include <string>
#include <vector>

namespace ovd::util {

// Copies `text` to the clipboard; best effort, never throws. Empty text does
// nothing and returns false. Returns true only after a helper accepted the
// text; then, unless `silent`, prints "The link has been copied to the
// clipboard." (translated). When no helper is available or every helper
// failed, returns false and prints nothing: the reason is logged at debug
// level only. Safe to call from any thread.
bool copy2Clipboard(const std::string& text, bool silent = false);

// Ends the helper processes started by copy2Clipboard that still run
// (SIGTERM, then SIGKILL after one second) and reaps them. Only those process
// ids are signalled, never anything found by name. Subscribed to
// applicationShutdown by the first copy; idempotent.
void endClipboardHelpers();

// Ids of the helper processes started by copy2Clipboard that have not been
// ended or reaped yet (a helper that already exited may still be listed
// until the next copy or endClipboardHelpers()).
std::vector<int> clipboardHelperProcesses();

}  // namespace ovd::util
