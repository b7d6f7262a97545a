// The readers of pasted and stored key texts: the group file reader that puts the identity
// points in (ReadGroup), the splitter of an older install's two plain key files
// (SplitPlainPair) and the backup text reader (SplitBackup).
//
// The first input byte picks the reader, the rest is the text. A group that reads holds
// members whose keys are points of the prime-order subgroup; a pair that splits is a plain
// private text whose DID the group text lists; a backup that splits comes back in a form
// that splits into the same parts again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/backup_split.h"
#include "api/identity.h"
#include "brova/app/config.h"
#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/overlay/service_registry.h"
#include "harness.h"
#include "pellan/key_check.h"

namespace {

namespace app = brova::app;
using vimo_fuzz::Wrong;

void RegisterServices() {
  auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
    return nullptr;
  };
  // Filed once per process; a second filing could only repeat the first.
  (void)brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(), none);
}

void Group(std::string_view text) {
  brova::Result<app::Group> group = api::ReadGroup(text);
  if (!group || group->Roster == nullptr) return;
  for (const auto& member : group->Roster->List) {
    auto check = brova::Ed25519Suite()->NewPoint();
    if (!member->Public || check->UnmarshalBinary(member->Public->MarshalBinary())) {
      Wrong("a group member's key is no subgroup point", text);
    }
  }
}

void PlainPair(std::string_view text) {
  std::optional<pellan::PlainPair> pair = pellan::SplitPlainPair(text);
  if (!pair) return;
  if (!pellan::PlainPrivateText(pair->private_text)) Wrong("the private half is not plain", text);
  brova::Result<app::KestrumConfig> conf = app::DecodeToml<app::KestrumConfig>(pair->private_text);
  if (!conf) Wrong("the private half does not read", text);
  if (pellan::ListedOK(pair->public_text, *conf)) Wrong("the halves do not match", text);
}

bool HoldsMarker(std::string_view part) {
  for (const api::BackupMarks& m : api::kBackupMarks) {
    if (part.find(m.public_mark) != std::string_view::npos ||
        part.find(m.private_mark) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void Backup(std::string_view text) {
  std::optional<api::BackupParts> parts = api::SplitBackup(text);
  if (!parts) return;
  for (const std::string* p : {&parts->public_text, &parts->private_text}) {
    if (p->size() < 2 || !p->ends_with("\n")) Wrong("a backup part is empty or unterminated", text);
  }
  if (!api::TopPublic(parts->private_text)) Wrong("the private part lacks its DID", text);
  // A public part split off at the older markers may hold a current marker, which would cut
  // a backup written with the current ones elsewhere.
  if (HoldsMarker(parts->public_text)) return;
  const std::string again = std::string(api::kBackupMarks[0].public_mark) + "\n" + parts->public_text +
                            std::string(api::kBackupMarks[0].private_mark) + "\n" + parts->private_text;
  std::optional<api::BackupParts> back = api::SplitBackup(again);
  if (!back) Wrong("a backup made of split parts does not split", again);
  if (back->public_text != parts->public_text || back->private_text != parts->private_text) {
    Wrong("a backup made of split parts splits otherwise", again);
  }
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Address = brova::network::Address("tcp://0.0.0.0:40123");
  const brova::Bn256KeyPair bls = brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(77));
  c.Services["MorvekService"] = app::ServiceConfig{"BN256", app::ToHex(*bls.Public), app::ToHex(*bls.Private)};
  const std::string pub = api::PublicText(c).value(), priv = api::KeyText(c).value();
  const auto seed = [&](const std::string& name, char mode, const std::string& text) {
    w.Write(name, std::string(1, mode) + text);
  };
  seed("group", 0, pub + pub);
  seed("group_empty", 0, "servers = []\n");
  seed("pair", 1, "\r\n" + priv + "\n\n" + pub);
  seed("pair_public_first", 1, pub + priv);
  seed("backup", 2, "# Vimo DID backup\n# --- public part ---\n" + pub +
                        "# --- private part, locked by your passphrase ---\n# comment\nTime = 3\nCipher = \"00\"\n");
  seed("backup_older", 2, "# --- public.toml ---\r\n" + pub + "# --- enc_private.toml ---\r\nPublic = \"ab\"\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterServices();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      Group(text);
      break;
    case 1:
      PlainPair(text);
      break;
    default:
      Backup(text);
      break;
  }
  return 0;
}
