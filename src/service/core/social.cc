/*
 * Fails each client request with a NotBuilt error naming the member called, without reading the
 * request, so a caller gets an error and no reply object.
 */
#include "service/core/social.h"

#include "service/core/not_built.h"

namespace service {

brova::Result<std::shared_ptr<api::AdvertReply>> NoSocial::FingerAdvert(api::AdvertRequest*) {
  return brova::Fail(NotBuilt("FingerAdvert"));
}

brova::Result<std::shared_ptr<api::QRCReply>> NoSocial::QRC(api::QRCRequest*) {
  return brova::Fail(NotBuilt("QRC"));
}

brova::Result<std::shared_ptr<api::SocialReply>> NoSocial::Social(api::SocialRequest*) {
  return brova::Fail(NotBuilt("Social"));
}

}  // namespace service
