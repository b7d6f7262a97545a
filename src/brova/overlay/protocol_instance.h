// The interface of a running protocol: one per tree-node instance of a run.
#pragma once

#include "brova/base/error.h"
#include "brova/overlay/overlay_messages.h"

namespace brova {

class ProtocolInstance {
 public:
  virtual ~ProtocolInstance() = default;
  // Runs on a task of its own as soon as the instance exists.
  virtual Error Dispatch() = 0;
  virtual void ProcessProtocolMsg(const ProtocolMsg& msg) = 0;
  virtual Error Shutdown() = 0;
  // Called on the node that starts the run.
  virtual Error Start() = 0;
  virtual ::brova::Token Token() const = 0;
};

}  // namespace brova
