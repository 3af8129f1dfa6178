// The script injected into the page before its own: it defines window.__OMBRIX__, the only
// surface the page codes against (commands, events and the shell services), over the
// "ombrix" script message handler. Written in TypeScript in ui/src/injected/, built by the page's
// build into bridge.js and embedded at build time (tools/embed_page_assets --bridge). Constant
// text, safe to read from any thread.
#pragma once

namespace ombrix::desktop {

extern const char* const kBridgeScript;

}  // namespace ombrix::desktop
