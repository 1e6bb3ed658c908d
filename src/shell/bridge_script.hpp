#pragma once
// The page's side of the bridge: the script the view runs at the start of
// every document of the program's own origin, which defines the frozen
// window.__QUILLSTAVE__ object.
//
// Everything the page asks goes through one script message handler (with
// reply) as JSON text:
//   {"cmd": NAME, "args": {...}}         a command of the catalogue
//   {"shell": "version"}                 the program's version
//   {"shell": "update_check"}            the updater's check
//   {"shell": "update_install", "release": ID, "progress": ID}
//   {"shell": "relaunch"}
// The answer resolves with the reply's JSON text or rejects with the error
// text. The program reaches the page through window.__QUILLSTAVE_HOST__:
// event(name, payloadJson), drag(payloadJson), progress(id, eventJson).

#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view kBridgeHandlerName = "quillstave";

const std::string& bridge_user_script();

}  // namespace qs
