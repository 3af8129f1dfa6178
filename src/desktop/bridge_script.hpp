// The script injected into the page before its own: it defines window.__OMBRIX__, the only
// surface the page codes against (commands, events and the shell services), over the
// "ombrix" script message handler. Constant text.
#pragma once

namespace ombrix::desktop {

extern const char* const kBridgeScript;

}  // namespace ombrix::desktop
