// Status reports: every part of a server that has something to tell an operator (the server
// itself as "Generic", the service manager as "Db", and any service) files a reporter under
// a name; a report asks each of them at that moment.
//
// Safe for concurrent access from multiple threads without any external synchronization: mu_
// guards the table of reporters; a report asks them outside it, so a reporter may itself
// look at the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brova {

// One reporter's answer: text keys to text values.
struct Status {
  std::map<std::string, std::string> Field;
};

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status GetStatus() const = 0;
};

// The reporters of one server by name. Reporters are filed while the server and its
// services are built; the lock keeps a late filing from racing a report all the same.
class StatusReporterRegistry {
 public:
  // Replaces an earlier reporter of the same name. The registry does not own the reporter:
  // it must outlive the registry or be unfiled first.
  void RegisterStatusReporter(const std::string& name, const StatusReporter* reporter);
  // Every reporter's status, asked now.
  std::map<std::string, Status> ReportStatus() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, const StatusReporter*> reporters_;  // guarded by mu_
};

}  // namespace brova
