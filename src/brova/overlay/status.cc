#include "brova/overlay/status.h"

#include <vector>

namespace brova {

void StatusReporterRegistry::RegisterStatusReporter(const std::string& name,
                                                    const StatusReporter* reporter) {
  std::lock_guard hold(mu_);
  reporters_[name] = reporter;
}

std::map<std::string, Status> StatusReporterRegistry::ReportStatus() const {
  // Reporters are asked outside the lock: one may itself look at the registry.
  std::vector<std::pair<std::string, const StatusReporter*>> copy;
  {
    std::lock_guard hold(mu_);
    copy.assign(reporters_.begin(), reporters_.end());
  }
  std::map<std::string, Status> out;
  for (const auto& [name, reporter] : copy) {
    out[name] = reporter != nullptr ? reporter->GetStatus() : Status{};
  }
  return out;
}

}  // namespace brova
