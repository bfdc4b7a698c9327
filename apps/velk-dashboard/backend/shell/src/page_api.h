// The script the shell injects at document start into its own page: the
// page-side interface of the shell (window.__VELK_SHELL__), the drag-region
// handler and the link interception that hands outside links to the
// system's opener.
#pragma once

namespace velk::shell {

extern const char* const kPageApiScript;

// The attribute that marks an element as a drag region of the window.
inline constexpr const char* kDragRegionAttribute = "data-velk-drag-region";

}  // namespace velk::shell
