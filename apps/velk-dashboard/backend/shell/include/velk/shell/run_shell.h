// The desktop program's entry: everything of start-up except the backend,
// which comes in as the ShellApp.
#pragma once

#include "velk/dashboard/shell_seam.h"
#include "velk/shell/asset_table.h"

namespace velk::shell {

// Runs on the process's main thread and never returns:
//  1. sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the variable is present,
//     and opens the display: without one it says that Velk needs a
//     graphical desktop and ends with status 101, having made no file;
//  2. runs the app's single-instance check and refuses to start
//     (standard-error line, dialog, status 1) when it turns this run away,
//     or ends with status 0 when the running instance shows its window;
//  3. builds the generated context on a thread with an 8 MiB stack;
//  4. creates the main window (hidden) on our page, runs `app.setup` with
//     the shell host, shows the window, and runs `app.start` on a thread of
//     its own. When either fails: the line "[fatal] Velk failed to start:
//     {}", the window hidden, the dialog "Velk can't start" with "Velk
//     failed to start: {}" until it is dismissed, then status 1;
//  5. runs the event loop until "Quit Velk", or closing the window while no
//     tray host shows our icon, ends the process with status 0.
// Step 1: "1" unless the variable is present (an empty value included).
// The DMA-BUF renderer fails on many virtual and older GPUs.
void apply_rendering_default();

[[noreturn]] void run_shell(dashboard::ShellApp& app, const AssetTable& assets);

}  // namespace velk::shell
