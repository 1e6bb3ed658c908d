#pragma once
// The web view's context: the asset scheme that serves the embedded page, the
// web storage that persists across runs, and (test builds) automation.

#include <webkit2/webkit2.h>

#include "shell/assets.hpp"
#include "shell/window/shell_options.hpp"

namespace qs {

// The content security policy of the page's documents.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'";

// A context whose web storage lives under $XDG_DATA_HOME/quillstave/webview
// (caches under $XDG_CACHE_HOME/quillstave/webview), with the asset scheme
// registered (secure, CORS-enabled) before any view exists. The table must
// outlive the context.
WebKitWebContext* create_web_context(const ShellOptions& options, AssetTable assets);

// Lets go of the context once the window is gone and waits, at most `grace_ms`,
// for WebKit's helper processes of this program to end. The network process
// writes the page's web storage out as its link to this program closes, and it
// is killed when this program ends: ending at once can lose a setting the page
// stored a moment before the window closed.
void close_web_context(WebKitWebContext* context, int grace_ms);

}  // namespace qs
