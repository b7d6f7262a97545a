// SocialApps: what the node service asks of the social and personal apps this program does not
// carry yet: finger, QR cards, mail, friends and messages. The features call it through
// ServiceCore::social.
//
// Until they land, the default object (NoSocial) answers as a node without them: a session
// message of theirs is taken and the session goes on, the periodic pass has nothing to do,
// and a client's request answers NotBuilt.
//
// Thread safety: members are called from any task, several at once (session readers, the
// QR-card task, client requests); an implementation guards its own state.
#pragma once

#include <cstdint>
#include <memory>

#include "api/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

class SocialApps {
 public:
  virtual ~SocialApps() = default;

  // One pass of the QR-card task (every QRCardPeriod); an error is logged "_QRC_ %v".
  virtual brova::Error qrcPass() = 0;
  // Session messages: a finger request and its answer, a QR card, mail.
  virtual brova::Error serveFinger(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void answerFingerReq(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void deliverFingerResp(brova::ByteView frame) = 0;
  virtual brova::Error handleQRC(const SessionPtr& s, brova::ByteView frame) = 0;
  // A mail frame a server takes (an error ends the session) and one a column session brings.
  virtual brova::Error handleMail(const SessionPtr& s, brova::ByteView frame) = 0;
  virtual void takeMail(brova::ByteView frame) = 0;
  // The apps' caches written to their files and emptied, and the call signals stamped 60 s or
  // more before netNowNs dropped with the homes left without any.
  virtual void cleanSocialCaches(int64_t netNowNs) = 0;
  virtual brova::Result<std::shared_ptr<api::AdvertReply>> FingerAdvert(api::AdvertRequest* r) = 0;
  virtual brova::Result<std::shared_ptr<api::QRCReply>> QRC(api::QRCRequest* r) = 0;
  virtual brova::Result<std::shared_ptr<api::SocialReply>> Social(api::SocialRequest* r) = 0;
};

// The default object: a node without these apps. Tests derive from it to watch a
// few members.
class NoSocial : public SocialApps {
 public:
  // Until the apps land there is nothing to pass over, and that is no failure.
  brova::Error qrcPass() override { return {}; }
  brova::Error serveFinger(const SessionPtr&, brova::ByteView) override { return {}; }
  void answerFingerReq(const SessionPtr&, brova::ByteView) override {}
  void deliverFingerResp(brova::ByteView) override {}
  brova::Error handleQRC(const SessionPtr&, brova::ByteView) override { return {}; }
  brova::Error handleMail(const SessionPtr&, brova::ByteView) override { return {}; }
  void takeMail(brova::ByteView) override {}
  void cleanSocialCaches(int64_t) override {}
  brova::Result<std::shared_ptr<api::AdvertReply>> FingerAdvert(api::AdvertRequest*) override;
  brova::Result<std::shared_ptr<api::QRCReply>> QRC(api::QRCRequest*) override;
  brova::Result<std::shared_ptr<api::SocialReply>> Social(api::SocialRequest*) override;
};

}  // namespace service
