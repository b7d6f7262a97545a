// What services see of one client request: the web request that carried it (services test
// where it came from) and, for plain web routes, the answer they give.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/channel.h"
#include "brova/base/kinds.h"

namespace brova {

class ClientRequest {
 public:
  std::string Method;
  std::string Path;     // the URL path, percent-decoded
  std::string RawPath;  // the URL path as it was sent
  std::string Query;    // after "?", as it was sent
  std::string Host;     // the Host header
  // "ip:port" of the other end; an IPv6 address is in brackets.
  std::string RemoteAddr;
  std::map<std::string, std::string> Headers;  // by lower-case name
  std::string Body;  // plain web requests only; empty for WebSocket requests
  // Plain web requests, while their handler runs: true once the other end has closed or
  // the server is stopping, so that a handler that holds the request can end early.
  std::function<bool()> ClientGone;

  // The header's value, "" when absent; the name is matched without regard to case.
  std::string Header(std::string_view name) const;
  // The other end is on a loopback address.
  bool FromLoopback() const;
};

// The answer to a plain web request.
struct WebResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
  // Further header fields, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
};

using WebHandler = std::function<void(const ClientRequest& request, WebResponse& response)>;

// The streaming half of a client request's answer; ProcessClientRequest never makes one.
class StreamingTunnel {
 public:
  std::shared_ptr<Channel<Bytes>> out;
  std::shared_ptr<Channel<bool>> close;
};

}  // namespace brova
