/*
 * Reads a group file's TOML into a Group and writes server entries back as TOML. ReadGroupDescToml
 * decodes the text, turns each entry into a network identity through ToServerIdentity, and
 * collects the identities for NewRoster while filing the descriptions under the identities' IDs.
 * ToServerIdentity resolves the key group first, because the hex public key can only be read as a
 * point of a known group. The first entry that fails ends the whole read.
 */
#include "brova/app/group.h"

#include <iterator>
#include <sstream>

#include "brova/app/file_io.h"
#include "brova/app/hex_keys.h"
#include "brova/app/service_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"

namespace brova::app {
namespace {

std::vector<ServiceKeyEntry> Entries(const std::map<std::string, ServerServiceConfig>& services) {
  std::vector<ServiceKeyEntry> entries;
  for (const auto& [name, c] : services) {
    // with_private is false, so FromEntry never looks at the private text and the identity gets a
    // null private key.
    entries.push_back(ServiceKeyEntry{name, c.Suite, c.Public, "", false});
  }
  return entries;
}

}  // namespace

Result<network::ServerIdentity> ServerToml::ToServerIdentity() const {
  Result<std::shared_ptr<const ::brova::Suite>> suite = FindSuite(Suite);
  if (!suite) return Fail(suite.error());
  Result<std::shared_ptr<Point>> key = ReadHexPoint(**suite, Public);
  if (!key) return Fail(Errorf("encoding key: %w", key.error()));
  network::ServerIdentity si = network::NewServerIdentity(*key, Address);
  si.URL = URL;
  si.Description = Description;
  Result<std::vector<network::ServiceIdentity>> services = ServiceIdentities(Entries(Services));
  if (!services) return Fail(services.error());
  si.ServiceIdentities = std::move(*services);
  return si;
}

std::string ServerToml::String() const {
  // The placeholder goes into a copy, so this const entry keeps its empty description.
  ServerToml copy = *this;
  if (copy.Description.empty()) copy.Description = "## Put your description here for convenience ##";
  Result<std::string> text = EncodeToml(copy);
  if (!text) return "## Error encoding server informations ##" + text.error().Message();
  return *text;
}

std::string GroupToml::String() {
  // Unlike ServerToml::String, this fills the entries in place, so the default descriptions stay
  // in Servers after String or Save returns.
  for (ServerToml& s : Servers) {
    if (s.Description.empty()) s.Description = "Description of your server";
  }
  Result<std::string> text = EncodeToml(*this);
  if (!text) return "Error encoding grouptoml" + text.error().Message();
  return *text;
}

Error GroupToml::Save(const std::string& file) {
  return WriteFilePlain(file, String(), 0666, "creating file", "writing file");
}

std::string Group::GetDescription(const network::ServerIdentity& si) const {
  auto it = Description.find(si.ID);
  return it == Description.end() ? std::string() : it->second;
}

Result<Group> ReadGroupDescToml(std::string_view text) {
  Result<GroupToml> decoded = DecodeToml<GroupToml>(text);
  if (!decoded) return Fail(Errorf("toml decoding: %w", decoded.error()));
  Group group;
  std::vector<Roster::Identity> list;
  for (ServerToml& entry : decoded->Servers) {
    if (entry.Suite.empty()) entry.Suite = std::string(kEd25519SuiteName);
    Result<network::ServerIdentity> si = entry.ToServerIdentity();
    if (!si) return Fail(Errorf("server identity encoding: %w", si.error()));
    auto shared = std::make_shared<network::ServerIdentity>(std::move(*si));
    // If two entries yield the same ID, the later description replaces the earlier one, while the
    // list still receives both identities.
    group.Description[shared->ID] = entry.Description;
    list.push_back(std::move(shared));
  }
  group.Roster = NewRoster(list);
  return group;
}

Result<Group> ReadGroupDescToml(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators stop alike at the end of the input and on a read error; bad() tells the two
  // apart, so a truncated text is not decoded.
  if (in.bad()) return Fail(Error::New("toml decoding: reading the group file failed"));
  return ReadGroupDescToml(std::string_view(text));
}

}  // namespace brova::app
