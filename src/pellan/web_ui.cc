#include "pellan/web_ui.h"

#include <climits>
#include <string>

#include "utils/process_env.h"

namespace pellan {

int PositivePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return 0;
  }
  return static_cast<int>(v);
}

int TouchPortFromEnv() { return PositivePort(utils::Env().Get("ZORVANE_TOUCH")); }

WebUI DefaultWebUI() {
  WebUI ui;
  ui.touch = [](int, std::shared_ptr<TouchKeys>) {
    return brova::Error::New("the local web UI: not built yet in this program");
  };
  ui.touch_port = TouchPortFromEnv;
  return ui;
}

}  // namespace pellan
