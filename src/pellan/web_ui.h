// What the node's start needs of the local web UI: its entry, which serves the UI with a key
// store, the port it listens on, and the flag that says a full server runs it behind a
// reverse proxy. The web UI itself comes later; bring-up takes the entry and the port as
// hooks (WebUI), so that the UI, and tests, fill them without bring-up knowing either.
//
// TouchServer is an atomic, written by bring-up before the UI's task starts and read by the
// UI's request handlers. The hooks are called from bring-up's tasks; the functions here keep
// no state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "brova/base/error.h"
#include "pellan/touch_keys.h"

namespace pellan {

// The web UI's port when TouchPort gives none.
inline constexpr int kTouchDefaultPort = 21487;

// A full server runs the web UI, which then sits behind a reverse proxy. Atomic: no lock.
inline std::atomic<bool> TouchServer{false};

struct WebUI {
  // Serves the web UI on 127.0.0.1:port with `keys` (its current key store) until the web
  // server fails, and gives that error.
  std::function<brova::Error(int port, std::shared_ptr<TouchKeys> keys)> touch;
  // The port asked for; 0 for none.
  std::function<int()> touch_port;
};

// A text that is a positive decimal integer (a '+' allowed before it), else 0.
int PositivePort(std::string_view text);
// PositivePort of ZORVANE_TOUCH.
int TouchPortFromEnv();

// The program's own: an entry that ends at once with "the local web UI: not built yet in this
// program", and TouchPortFromEnv.
WebUI DefaultWebUI();

}  // namespace pellan
