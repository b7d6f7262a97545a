// Releases: what the node service asks of the release, owner-control and invitation features
// this program does not carry yet: the founders' release sums, fetching, checking and serving
// release files, the self-update and the owner's signed commands. The features call it
// through ServiceCore::releases.
//
// Until they land, the default object (NoReleases) answers as a node without them: no sum is
// vouched for, nothing is served (a release-file connection is closed), and a client's
// release or owner request answers NotBuilt.
//
// Thread safety: members are called from any task, several at once (UDP workers, the session
// servers, the release task, client requests); an implementation guards its own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace service {

class Releases {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;
  virtual ~Releases() = default;

  // One pass of the release task (every ReleasePeriod, on a client also when woken).
  virtual void releasePass() = 0;
  // The digest of the release files this node serves; zero for none.
  virtual common::Hash ownRelSum() = 0;
  // The live connector hosts.
  virtual std::vector<std::string> liveOCHosts() = 0;
  virtual void removeBankLeftovers() = 0;
  // Fetches the current release files until all are present, retrying every minute, one
  // retrier at a time (the doormat's reset starts it on a task of its own).
  virtual void pullUntilDone() = 0;
  // Serves one plain HTTP request for release files whose "GET " has been read; it owns the
  // connection.
  virtual void serveRelHTTP(tcp_socket conn) = 0;
  // A clock block's release and release sum, as it is taken in.
  virtual void noteRelease(const blockchain::ClockBlock& cb) = 0;
  virtual void noteRelSum(const blockchain::ClockBlock& cb) = 0;
  // The release self-check of height h.
  virtual void selfReleaseCheck(uint32_t h) = 0;
  virtual brova::Result<std::shared_ptr<api::ReleaseReply>> Release(api::ReleaseRequest* r) = 0;
  virtual brova::Result<std::shared_ptr<api::OwnReply>> Own(api::OwnRequest* r) = 0;
};

// The default object: a node without these features. Tests derive from it to watch a
// few members.
class NoReleases : public Releases {
 public:
  void releasePass() override {}
  common::Hash ownRelSum() override { return {}; }
  std::vector<std::string> liveOCHosts() override { return {}; }
  void removeBankLeftovers() override {}
  void pullUntilDone() override {}
  // Dropping the connection closes it.
  void serveRelHTTP(tcp_socket) override {}
  void noteRelease(const blockchain::ClockBlock&) override {}
  void noteRelSum(const blockchain::ClockBlock&) override {}
  void selfReleaseCheck(uint32_t) override {}
  brova::Result<std::shared_ptr<api::ReleaseReply>> Release(api::ReleaseRequest*) override;
  brova::Result<std::shared_ptr<api::OwnReply>> Own(api::OwnRequest*) override;
};

}  // namespace service
