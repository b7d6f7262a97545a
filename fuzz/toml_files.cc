// The readers of the node's TOML files: the key file (LoadKestrum, then the identity and
// service keys it holds) and the group file (ReadGroupDescToml and the GroupToml record).
//
// The first input byte picks the file, the rest is its text. A file that reads must write
// back to a text that reads as an equal record and writes to the same text: the node saves
// its key file again after reading it, and group files pass from node to node.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brova/app/config.h"
#include "brova/app/group.h"
#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/record.h"
#include "brova/overlay/service_registry.h"
#include "harness.h"

namespace {

namespace app = brova::app;
using vimo_fuzz::Wrong;

constexpr std::string_view kService = "MorvekService";

// The key file is read through a path, as the node reads it: an in-memory file under
// /proc/self/fd spares the disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("vimo-fuzz-toml", MFD_CLOEXEC)) {
    if (fd_ < 0) Wrong("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Hold(std::string_view text) const {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      Wrong("cannot fill the in-memory file");
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

const MemoryFile& File() {
  static const MemoryFile file;
  return file;
}

void RegisterServices() {
  static const bool done = [] {
    auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
      return nullptr;
    };
    // A service with a key group, so that entries are checked against it, and one without.
    // Filed once per process; a second filing could only repeat the first.
    (void)brova::RegisterNewServiceWithSuite(kService, brova::Bn256(), none);
    (void)brova::RegisterNewServiceWithSuite("Keyless", nullptr, none);
    return true;
  }();
  static_cast<void>(done);
}

template <class R>
std::string Encoded(const R& record, std::string_view what) {
  brova::Result<std::string> text = app::EncodeToml(record);
  if (!text) Wrong(std::string(what) + " does not write", text.error().Message());
  return *text;
}

void KeyFile(std::string_view text) {
  brova::Result<app::KestrumConfig> config = app::LoadKestrum(File().Hold(text));
  if (!config) return;
  // The identity and its service keys are read from the hex texts: their readers run on
  // whatever the file holds.
  static_cast<void>(config->GetServerIdentity());

  const std::string written = Encoded(*config, "a key file that reads");
  brova::Result<app::KestrumConfig> back = app::LoadKestrum(File().Hold(written));
  if (!back) Wrong("a written key file does not read", back.error().Message() + "\n" + written);
  if (!brova::Equal(*config, *back)) Wrong("a key file changed on the way through", written);
  if (Encoded(*back, "a key file read back") != written) {
    Wrong("writing a key file is not stable", written);
  }
}

void GroupFile(std::string_view text) {
  brova::Result<app::Group> group = app::ReadGroupDescToml(text);
  brova::Result<app::GroupToml> entries = app::DecodeToml<app::GroupToml>(text);
  if (group && !entries) Wrong("a group reads but its entries do not", entries.error().Message());
  if (!entries) return;

  // String() fills in the placeholder description of entries without one.
  const std::string written = entries->String();
  brova::Result<app::GroupToml> back = app::DecodeToml<app::GroupToml>(written);
  if (!back) Wrong("a written group file does not read", back.error().Message() + "\n" + written);
  if (!brova::Equal(*entries, *back)) Wrong("a group file changed on the way through", written);
  if (back->String() != written) Wrong("writing a group file is not stable", written);

  brova::Result<app::Group> again = app::ReadGroupDescToml(written);
  if (group.has_value() != again.has_value()) {
    Wrong("a group and its written form do not read alike",
          (group ? std::string("first read") : group.error().Message()) + "\n" + written);
  }
  if (!group) return;
  const auto& a = group->Roster;
  const auto& b = again->Roster;
  if ((a == nullptr) != (b == nullptr)) Wrong("one roster is missing", written);
  if (a == nullptr) return;
  if (a->List.size() != b->List.size() || a->ID != b->ID) Wrong("the rosters differ", written);
  for (size_t i = 0; i < a->List.size(); ++i) {
    // The written form holds the placeholder where the entry had no description.
    brova::network::ServerIdentity member = *b->List[i];
    member.Description = a->List[i]->Description;
    if (!brova::Equal(*a->List[i], member)) Wrong("a roster member differs", written);
  }
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto seed = [&](const std::string& name, char mode, const std::string& text) {
    w.Write(name, std::string(1, mode) + text);
  };
  const auto ed = brova::Ed25519Suite();
  const auto ed_private = brova::Ed25519Scalar::FromWide(brova::Bytes{1, 2, 3});
  const auto ed_public = ed->BasePoint()->Mul(*ed_private);
  const brova::Bn256KeyPair bls = brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(77));

  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Public = app::ToHex(*ed_public);
  c.Private = app::ToHex(*ed_private);
  c.Address = brova::network::Address("tls://127.0.0.1:7770");
  c.Description = "node \"one\"\n";
  c.URL = "https://one.example";
  c.Services[std::string(kService)] =
      app::ServiceConfig{"BN256", app::ToHex(*bls.Public), app::ToHex(*bls.Private)};
  c.Services["my service.v2"] = app::ServiceConfig{"BN256", "ab", ""};
  seed("key_file", 0, "# This file contains your private key.\n" + Encoded(c, "seed"));
  seed("key_file_inline", 0,
       "Public = \"" + c.Public + "\"\nPRIVATE = \"" + c.Private +
           "\"\nUnknown = 12\nServices.MorvekService = { Suite = \"BN256\", Public = \"" +
           app::ToHex(*bls.Public) + "\" }\n[Extra]\nx = 1\n");

  app::GroupToml g;
  app::ServerToml one;
  one.Address = brova::network::Address("tls://127.0.0.1:7770");
  one.Suite = "Ed25519";
  one.Public = c.Public;
  one.Description = "first";
  one.URL = "https://one.example";
  one.Services[std::string(kService)] = app::ServerServiceConfig{app::ToHex(*bls.Public), "BN256"};
  app::ServerToml two = one;
  two.Address = brova::network::Address("tcp://127.0.0.2:7772");
  two.Public = app::ToHex(*ed->BasePoint());
  two.Description = "";
  two.URL = "";
  two.Services.clear();
  g.Servers = {one, two};
  seed("group_file", 1, g.String());
  seed("group_empty", 1, "");
  seed("group_inline", 1,
       "servers = [ { Address = \"tls://127.0.0.1:7770\", Public = \"" + c.Public +
           "\", Services = { MorvekService = { Public = \"" + app::ToHex(*bls.Public) +
           "\", Suite = \"BN256\" } } } ]\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterServices();
  File();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    KeyFile(text);
  } else {
    GroupFile(text);
  }
  return 0;
}
