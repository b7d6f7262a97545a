// The page of the desktop's node child: its address, the probe that tells whether it
// answers, and the wait of a restarted node for its predecessor to go.
//
// The node child serves its local web UI on 127.0.0.1:21489; a new child started by the
// self-update's hand-over (VIMO_AFTER=1 in its environment) must not take over the port while
// the old node still holds it.
//
// The probes keep no state and may run from any task. DeskAwaitOld changes the process's
// environment: call it from the program entry before any other task exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace app {

// The web UI port of the desktop's node child.
inline constexpr uint16_t kDeskPagePort = 21489;

// "http://127.0.0.1:21489/".
std::string DeskPageURL();

// True when a TCP connection to 127.0.0.1:port opens within 300 ms and a GET of its
// "api/state" page answers 200 within 2 s.
bool PageUp(uint16_t port);
inline bool DeskPageUp() { return PageUp(kDeskPagePort); }

// With VIMO_AFTER set and not empty: removes it from the environment, so later children do
// not inherit it, then probes the page up to `probes` times, `pause` apart, and returns as
// soon as a probe finds it down. Without VIMO_AFTER it returns at once.
void AwaitOldPage(uint16_t port, int probes, std::chrono::milliseconds pause);
// AwaitOldPage on the node child's port: 120 probes, 0.5 s apart.
inline void DeskAwaitOld() { AwaitOldPage(kDeskPagePort, 120, std::chrono::milliseconds(500)); }

}  // namespace app
