#include "service/core/releases.h"

#include "service/core/not_built.h"

namespace service {

brova::Result<std::shared_ptr<api::ReleaseReply>> NoReleases::Release(api::ReleaseRequest*) {
  return brova::Fail(NotBuilt("Release"));
}

brova::Result<std::shared_ptr<api::OwnReply>> NoReleases::Own(api::OwnRequest*) {
  return brova::Fail(NotBuilt("Own"));
}

}  // namespace service
