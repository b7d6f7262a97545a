#include "service/core/registries.h"

#include "brova/base/clock.h"
#include "brova/base/hex.h"
#include "service/base/helpers.h"

namespace service {

ProgramRegistries::ProgramRegistries()
    : localOnly{"OwnRequest",     "ReleaseRequest",        "NameRequest",
                "CoinPayRequest", "TransferStatusRequest", "CNTPRequest",
                "SocialRequest"},
      callAllowed{"WQAt",          "VerifyFinalized", "VerifyPayload", "PackCore",
                  "ChooseNewNode", "ROSet",           "GetPKById",     "PKAsOf",
                  "PKRegHeight",   "Read_Height",     "PKLastCB",      "FullSeeds",
                  "AddrOf",        "MatchAddress",    "ShortestUnique", "NamesOf",
                  "NameOf",        "IPStatus",        "IPList",        "IPHeldByOther",
                  "nAt",           "ConnectorPick",   "CentersOf"},
      runID(newNonce()),
      chalKey(newNonce()),
      procStart(brova::SystemClock().Now()),
      ownStart(procStart),
      cnHead(R"(version (\d{8}) md5 ([0-9a-f]{32}))"),
      cnMD5Line(R"(=\s*([0-9a-f]{32}))"),
      wPieceID("^[0-9a-z]{4,16}$") {
  goClosed.Set();
}

ProgramRegistries& programRegistries() {
  static ProgramRegistries r;
  return r;
}

}  // namespace service
