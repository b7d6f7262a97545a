// The overlay that runs protocols over trees. Only what the server needs of it so far: it
// is made with the server and closed with it; message routing for protocol runs comes
// with the overlay's own work.
#pragma once

#include <atomic>

namespace brova {

class Server;

class Overlay {
 public:
  explicit Overlay(Server* server) : server_(server) {}
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Idempotent.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }
  Server* GetServer() const { return server_; }

 private:
  Server* const server_;
  std::atomic<bool> closed_{false};
};

}  // namespace brova
