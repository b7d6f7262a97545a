/*
 * Dispatches client requests to the handlers that the registration templates stored by path. A
 * plain request runs the handler's call closure, which decodes, invokes and encodes in one step. A
 * stream gets a reader thread for its input and, for each message, another thread that forwards
 * encoded replies to the shared output channel. Registration has to be finished before requests
 * arrive, as lookups take no lock.
 */
#include "brova/overlay/processor.h"

#include <thread>

#include "brova/base/hex.h"
#include "brova/overlay/context.h"

namespace brova {

namespace processor_internal {

// Called from the catch blocks of CallGuarded, so the frames that threw are already unwound when
// the stack is taken. A what of "bad index" returns "panic: bad index".
Error PanicFailure(std::string_view what) {
  log::Errorf("Panicked with '%v' at %s", what, log::Stack());
  return Errorf("panic: %v", what);
}

void RestFailure(WebResponse& response, int status, std::string_view text) {
  response.Status = status;
  response.ContentType = "application/json";
  response.Body = "{\"message\": \"";
  response.Body += text;
  response.Body += "\"}";
}

Result<Bytes> DecodeHex(std::string_view text) { return HexDecode(text); }

}  // namespace processor_internal

ServiceProcessor::ServiceProcessor(std::shared_ptr<Context> context)
    : context_(std::move(context)) {
  // Without a context, suite_ stays null and constructors_ keeps its default value.
  if (context_ != nullptr) {
    suite_ = context_->Suite();
    constructors_ = network::DefaultConstructors(suite_.get());
  }
}

// The pointer refers into the map and stays valid because entries are not erased; null means the
// path is unregistered.
const ServiceProcessor::Handler* ServiceProcessor::Find(std::string_view path) const {
  auto it = handlers_.find(path);
  return it == handlers_.end() ? nullptr : &it->second;
}

Result<ClientReply> ServiceProcessor::ProcessClientRequest(const ClientRequest& /*request*/,
                                                           std::string_view path,
                                                           ByteView request_bytes) {
  const Handler* h = Find(path);
  // Streaming handlers leave call empty, and invoking an empty std::function throws, so they are
  // turned away before it is reached.
  if (h != nullptr && h->streaming) {
    return Fail(Error::New(
        "using a streaming request with ProcessClientRequest: Please use instead "
        "ProcessClientStreamRequest"));
  }
  if (h == nullptr) {
    Error err = Errorf("The requested message hasn't been registered: %s", path);
    log::Error{err.Message()};
    return Fail(err);
  }
  auto reply = h->call(request_bytes, constructors_);
  // Passed on unchanged: the closure has already added its "decoding:" or "processing error:"
  // prefix.
  if (!reply) return Fail(reply.error());
  return ClientReply{std::move(*reply), nullptr};
}

Result<bool> ServiceProcessor::IsStreaming(std::string_view path) const {
  const Handler* h = Find(path);
  if (h == nullptr) {
    Error err = Errorf("The requested message hasn't been registered: %s", path);
    log::Error{err.Message()};
    return Fail(err);
  }
  return h->streaming;
}

Result<std::shared_ptr<Channel<Bytes>>> ServiceProcessor::ProcessClientStreamRequest(
    const ClientRequest& /*request*/, std::string_view path,
    std::shared_ptr<Channel<Bytes>> input) {
  auto out = std::make_shared<Channel<Bytes>>(100);
  const Handler* h = Find(path);
  // A plain handler has no stream function and is refused here like an unknown path.
  if (h == nullptr || !h->stream) {
    Error err = Errorf("the requested message hasn't been registered: %s", path);
    log::Error{err.Message()};
    return Fail(err);
  }
  // The tasks own copies of what they use: a stream may outlive the request that began it.
  auto stream = h->stream;
  // The captured suite is not used in the body; it keeps alive what the copied constructors rely
  // on.
  std::thread([stream, input, out, suite = suite_, constructors = constructors_,
               path = std::string(path)] {
    std::shared_ptr<Channel<bool>> latest_stop;
    while (auto message = input->Receive()) {
      bool decode_failed = false;
      auto call = stream(*message, constructors, &decode_failed);
      if (!call) {
        if (decode_failed) {
          log::Errorf("failed to decode message: %v", call.error());
        } else {
          log::Error{call.error().Message()};
        }
        return;
      }
      latest_stop = call->stop;
      // Forwarding on its own thread leaves the loop free to receive the next message while
      // replies still flow.
      std::thread([next = std::move(call->next), out, path] {
        while (auto reply = next()) {
          // Two layers: an empty optional means the handler closed its channel, a failed Result
          // inside it means a reply could not be encoded.
          if (!*reply) {
            log::Error{reply->error().Message()};
            out->Close();
            return;
          }
          if (!out->Send(std::move(**reply))) return;
        }
        log::Lvlf4("publisher is closed for %s, closing outgoing channel", path);
        out->Close();
      }).detach();
    }
    // The input has ended, so the handler is told to stop; the pointer is null if no message ever
    // came.
    if (latest_stop != nullptr) latest_stop->Close();
  }).detach();
  return out;
}

Result<std::shared_ptr<ProtocolInstance>> ServiceProcessor::NewProtocol(
    const std::shared_ptr<TreeNodeInstance>& /*instance*/, const GenericConfig* /*config*/) {
  // Success with a null pointer, not an error, so callers must test the pointer as well.
  return std::shared_ptr<ProtocolInstance>();
}

void ServiceProcessor::Process(const network::Envelope& /*envelope*/) {
  log::Panic("Cannot handle message.");
}

void ServiceProcessor::PublishRoute(const std::string& pattern, WebHandler handler) {
  // Without a context the route is dropped silently, and RegisterRESTHandler still reports
  // success.
  if (context_ != nullptr) context_->PublishWebRoute(pattern, std::move(handler));
}

}  // namespace brova
