// Rosters: ordered lists of server identities with an ID derived from their keys and the sum
// of their public keys. Member 0 is the default root of generated trees, and tree nodes
// refer to members by index, so the order matters.
//
// Rosters are shared by reference (trees, tree-node instances, the tree storage) and carry
// no lock: once built they are only read. The tree generators need the roster to be owned
// by a shared_ptr (NewRoster gives one), since the trees they make refer to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/suite.h"
#include "brova/network/server_identity.h"

namespace brova {

struct Tree;

struct RosterID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const RosterID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const RosterID& a, const RosterID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const RosterID& a, const RosterID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

struct RosterToml;

struct Roster : std::enable_shared_from_this<Roster> {
  using Identity = std::shared_ptr<network::ServerIdentity>;

  // Set from the members' keys by NewRoster; a decoded roster keeps the one it carries.
  RosterID ID{};
  std::vector<Identity> List;
  std::shared_ptr<Point> Aggregate;

  BROVA_RECORD(Roster, "brova.Roster", BROVA_FIELD(ID), BROVA_FIELD(List),
               BROVA_FIELD(Aggregate));

  // The ID rule applied to the current list; "marshaling: %v" for a member or service
  // identity without a key.
  Result<RosterID> GetID() const;
  // The first member with that ID: (index, identity), or (-1, null).
  std::pair<int, Identity> Search(const network::ServerIdentityID& id) const;
  // Null for an index outside the list.
  Identity Get(int index) const;
  std::vector<std::shared_ptr<Point>> Publics() const;
  // Per member: its first key for the service `name`, else its own key.
  std::vector<std::shared_ptr<Point>> ServicePublics(std::string_view name) const;
  // The sum of ServicePublics(name); "not all nodes have this service keypair" unless every
  // member holds a key for it.
  Result<std::shared_ptr<Point>> ServiceAggregate(std::string_view name) const;

  // A new roster (new ID) with `root` moved to position 0; null when it is no member.
  std::shared_ptr<Roster> NewRosterWithRoot(const network::ServerIdentity& root) const;
  // A new roster: the members, then each of `more` whose ID is not in the list yet.
  std::shared_ptr<Roster> Concat(const std::vector<Identity>& more) const;
  // A new roster of `root` and up to n other members in random order; null for n < 0.
  std::shared_ptr<Roster> RandomSubset(const Identity& root, int n) const;
  // Null for an empty roster.
  Identity RandomServerIdentity() const;

  // A complete N-ary tree filled level by level with the members in roster order, starting
  // after the root and wrapping around. Null for a root that is no member (logged at level
  // 2), for N < 1 with two or more members, and for an empty roster without a root.
  std::shared_ptr<Tree> GenerateNaryTreeWithRoot(int n, const Identity& root) const;
  std::shared_ptr<Tree> GenerateNaryTree(int n) const;
  std::shared_ptr<Tree> GenerateBinaryTree() const;
  // The root with every other member as its child.
  std::shared_ptr<Tree> GenerateStar() const;
  // A tree of exactly `nodes` nodes, members reused as needed, children kept off their
  // parent's host where possible. Null for N < 1; an empty roster stops the process.
  std::shared_ptr<Tree> GenerateBigNaryTree(int n, int nodes) const;

  // Whether `target` holds the same members rotated by a non-zero amount.
  bool IsRotation(const Roster* target) const;
  // Whether the members' keys are exactly these (compared by their text form).
  bool Contains(const std::vector<std::shared_ptr<Point>>& keys) const;
  // Whether both GetID results agree; "roster id: %v" when either fails.
  Result<bool> Equal(const Roster& other) const;

  RosterToml Toml(const Suite& suite) const;

 private:
  std::shared_ptr<Roster> Self() const;
};

// A roster of `list` (the references, not copies); null for an empty list or one whose
// first member has no key.
std::shared_ptr<Roster> NewRoster(const std::vector<Roster::Identity>& list);

// The TOML form of a roster.
struct RosterToml {
  RosterID ID{};
  std::vector<network::ServerIdentityToml> List;

  BROVA_RECORD(RosterToml, "brova.RosterToml", BROVA_FIELD(ID), BROVA_FIELD(List));

  // The same ID and each entry's identity; Aggregate is left unset.
  std::shared_ptr<::brova::Roster> Roster(const Suite& suite) const;
};

namespace roster_internal {
// A uniformly shuffled permutation of 0..n-1, seeded from the secure random source.
std::vector<int> SecurePermute(int n);
}  // namespace roster_internal

}  // namespace brova
