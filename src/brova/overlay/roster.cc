/*
 * Builds rosters, ordered lists of server identities with an ID and an aggregate key, and lays
 * trees over them. NewRoster hashes the members' keys into the ID and sums them;
 * NewRosterWithRoot, Concat and RandomSubset only prepare a list and pass it on, so a derived
 * roster gets its own ID and aggregate. The hash follows list order, so the same members in
 * another order normally give another ID. The tree generators walk List by index, and each node is
 * created with its member's index. List may hold null entries, which is why the loops test for
 * them.
 */
#include "brova/overlay/roster.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <set>

#include "brova/base/format.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"
#include "brova/overlay/tree.h"

namespace brova {
namespace {

using Identity = Roster::Identity;

// The bytes the roster ID is hashed over: each member's key, then its service keys.
Result<Bytes> IdInput(const std::vector<Identity>& list, bool skip_failures) {
  // With skip_failures a missing key is logged and adds no bytes, so the result is always a value;
  // without it the first missing key ends the work with an error. Service names appear only in the
  // error text, not in the hashed bytes.
  Bytes input;
  auto add = [&](const std::shared_ptr<Point>& key, std::string_view what) -> Error {
    if (key == nullptr) {
      Error err = Errorf("%s has no public key", what);
      if (!skip_failures) return err;
      log::Error("roster id:", err);
      return Error();
    }
    const Bytes b = key->MarshalBinary();
    input.insert(input.end(), b.begin(), b.end());
    return Error();
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const Identity& si = list[i];
    const std::string member = Sprintf("member %d", static_cast<int>(i));
    if (si == nullptr) {
      // A null member takes the same path as a member without a key, so both modes treat the two
      // alike.
      if (Error err = add(nullptr, member)) return Fail(err);
      continue;
    }
    if (Error err = add(si->Public, member)) return Fail(err);
    for (const network::ServiceIdentity& s : si->ServiceIdentities) {
      if (Error err = add(s.Public, Sprintf("service %s of %s", s.Name, member))) return Fail(err);
    }
  }
  return input;
}

// Two hashes in a row: the UUID is made from the hex text of the SHA-256 digest, not from its raw
// bytes. Nodes must keep both steps the same to agree on an ID.
RosterID IdOf(const Bytes& input) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  const std::string name = Sprintf("%x", ByteView(digest, sizeof digest));
  RosterID id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV5(kNamespaceURL, name).bytes();
  return id;
}

// a + b, or a unchanged (logged) when b is of another group: keys of different groups
// have no sum.
std::shared_ptr<Point> AddKey(const std::shared_ptr<Point>& a, const std::shared_ptr<Point>& b) {
  if (b == nullptr) return a;
  if (a->MarshalID() != b->MarshalID()) {
    log::Error("roster aggregate: skipping a key of kind", b->MarshalID());
    return a;
  }
  return a->Add(*b);
}

// The pointer refers into si.ServiceIdentities, so it holds only while si lives and that list is
// unchanged. The first entry of that name wins.
const network::ServiceIdentity* FindService(const network::ServerIdentity& si,
                                            std::string_view name) {
  for (const network::ServiceIdentity& s : si.ServiceIdentities) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

uint64_t SecureRandom64(const char* failure) {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) log::Fatal{failure};
  uint64_t v = 0;
  // b[0] ends up as the lowest byte: bytes 0, 1, 0, 0, 0, 0, 0, 0 give 256.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

std::string RosterID::String() const { return UUID(*this).String(); }

bool RosterID::IsNil() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

std::shared_ptr<Roster> NewRoster(const std::vector<Identity>& list) {
  // The first member decides the group of the aggregate, so it must exist and have a key. Later
  // members may lack either.
  if (list.empty() || list[0] == nullptr || list[0]->Public == nullptr) return nullptr;
  auto r = std::make_shared<Roster>();
  // Dereferenced without a test because IdInput cannot fail when told to skip missing keys.
  r->ID = IdOf(*IdInput(list, true));
  r->List = list;
  // P + (-P): the neutral element of the first member's group, whatever group that is.
  r->Aggregate = list[0]->Public->Add(*list[0]->Public->Neg());
  // Member 0 is added here too, which is why the sum starts from the neutral element and not from
  // that member's key.
  for (const Identity& si : list) {
    if (si != nullptr) r->Aggregate = AddKey(r->Aggregate, si->Public);
  }
  return r;
}

// Computes the ID from the current List and ignores the ID field. It is stricter than NewRoster: a
// missing key is an error here, where NewRoster leaves it out.
Result<RosterID> Roster::GetID() const {
  Result<Bytes> input = IdInput(List, false);
  if (!input) return Fail(Errorf("marshaling: %w", input.error()));
  return IdOf(*input);
}

// Gives the first match, or -1 with a null identity; callers must test the index before using it.
std::pair<int, Identity> Roster::Search(const network::ServerIdentityID& id) const {
  for (size_t i = 0; i < List.size(); ++i) {
    if (List[i] != nullptr && List[i]->ID == id) return {static_cast<int>(i), List[i]};
  }
  return {-1, nullptr};
}

// A null result means either an index out of range or a null entry at that index.
Identity Roster::Get(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= List.size()) return nullptr;
  return List[static_cast<size_t>(index)];
}

std::vector<std::shared_ptr<Point>> Roster::Publics() const {
  std::vector<std::shared_ptr<Point>> keys;
  keys.reserve(List.size());
  // Null entries keep their place, so the key at position i belongs to List[i].
  for (const Identity& si : List) keys.push_back(si == nullptr ? nullptr : si->Public);
  return keys;
}

std::vector<std::shared_ptr<Point>> Roster::ServicePublics(std::string_view name) const {
  std::vector<std::shared_ptr<Point>> keys;
  keys.reserve(List.size());
  for (const Identity& si : List) {
    if (si == nullptr) {
      keys.push_back(nullptr);
      continue;
    }
    const network::ServiceIdentity* s = FindService(*si, name);
    // A member without this service is represented by its own key, and positions still match List.
    keys.push_back(s != nullptr ? s->Public : si->Public);
  }
  return keys;
}

// Unlike ServicePublics, this has no fallback: one member without the service key fails the whole
// sum. A key of another group is also an error, where NewRoster's aggregate skips it.
Result<std::shared_ptr<Point>> Roster::ServiceAggregate(std::string_view name) const {
  const Error missing = Error::New("not all nodes have this service keypair");
  if (List.empty()) return Fail(missing);
  std::shared_ptr<Point> sum;
  for (const Identity& si : List) {
    const network::ServiceIdentity* s = si == nullptr ? nullptr : FindService(*si, name);
    if (s == nullptr || s->Public == nullptr) return Fail(missing);
    if (sum == nullptr) {
      // Only the neutral element; the first key itself is added below, as for the later members.
      sum = s->Public->Add(*s->Public->Neg());
    } else if (sum->MarshalID() != s->Public->MarshalID()) {
      return Fail(Errorf("the %s keys of the roster are not all of one group", name));
    }
    sum = sum->Add(*s->Public);
  }
  return sum;
}

std::shared_ptr<Roster> Roster::NewRosterWithRoot(const network::ServerIdentity& root) const {
  std::vector<Identity> list = List;
  auto [index, found] = Search(root.ID);
  if (index < 0) return nullptr;
  // Swaps two places rather than rotating: with C as root, A, B, C becomes C, B, A. The index test
  // above also covers an empty list.
  std::swap(list[0], list[static_cast<size_t>(index)]);
  return NewRoster(list);
}

std::shared_ptr<Roster> Roster::Concat(const std::vector<Identity>& more) const {
  std::vector<Identity> list = List;
  for (const Identity& si : more) {
    if (si == nullptr) continue;
    // Compares against the growing list, so a duplicate inside `more` is dropped as well as one
    // already in the roster. The ID decides, not the key.
    const bool known = std::any_of(list.begin(), list.end(), [&](const Identity& m) {
      return m != nullptr && m->ID == si->ID;
    });
    if (!known) list.push_back(si);
  }
  return NewRoster(list);
}

Identity Roster::RandomServerIdentity() const {
  // Also keeps the modulo below from dividing by zero.
  if (List.empty()) return nullptr;
  const uint64_t r = SecureRandom64("RandomServerIdentity cannot get random");
  return List[static_cast<size_t>(r % List.size())];
}

namespace roster_internal {

std::vector<int> SecurePermute(int n) {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    const char* why = ERR_reason_error_string(ERR_get_error());
    log::Fatal("securePermute cannot get random:", std::string(why == nullptr ? "unknown" : why));
  }
  uint64_t seed = 0;
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | b[i];
  std::mt19937_64 rng(seed);
  // A negative n would turn into a huge size in the cast, so it is raised to 0 and gives an empty
  // permutation.
  std::vector<int> perm(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  return perm;
}

}  // namespace roster_internal

// Puts root first, whether or not it is a member, then up to n others in random order. For a
// roster of 5 that includes root, n = 3 gives 4 entries and n = 10 gives all 5.
std::shared_ptr<Roster> Roster::RandomSubset(const Identity& root, int n) const {
  if (n < 0 || root == nullptr) return nullptr;
  const size_t k = std::min(static_cast<size_t>(n), List.size());
  std::vector<Identity> list{root};
  for (int index : roster_internal::SecurePermute(static_cast<int>(List.size()))) {
    // The extra 1 is root, which is already in the list.
    if (list.size() >= k + 1) break;
    const Identity& si = List[static_cast<size_t>(index)];
    // Root is skipped by ID so that it does not appear twice.
    if (si == nullptr || si->ID == root->ID) continue;
    list.push_back(si);
  }
  return NewRoster(list);
}

// True when target holds the same members in the same cyclic order but from another starting
// point. For A, B, C against C, A, B, j is 1, and each List[i] is compared with target->List[(1 +
// i) % 3]. Identical lists give j = 0 and so false, and a null entry matches nothing.
bool Roster::IsRotation(const Roster* target) const {
  if (target == nullptr || List.size() <= 1 || List.size() != target->List.size()) return false;
  const size_t n = List.size();
  auto same = [](const Identity& a, const Identity& b) {
    return a != nullptr && b != nullptr && a->Equal(*b);
  };
  size_t j = n;
  for (size_t i = 0; i < n; ++i) {
    if (same(target->List[i], List[0])) {
      j = i;
      break;
    }
  }
  if (j == n || j == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!same(List[i], target->List[(j + i) % n])) return false;
  }
  return true;
}

bool Roster::Contains(const std::vector<std::shared_ptr<Point>>& keys) const {
  if (keys.size() != List.size()) return false;
  // Keys are compared by their text form, so separate Point objects with the same value match.
  std::set<std::string> texts;
  for (const auto& k : keys) {
    if (k != nullptr) texts.insert(k->String());
  }
  return std::all_of(List.begin(), List.end(), [&](const Identity& si) {
    return si != nullptr && si->Public != nullptr && texts.contains(si->Public->String());
  });
}

// Compares IDs computed afresh from both lists, not the stored ID fields, so it fails if either
// roster lacks a key.
Result<bool> Roster::Equal(const Roster& other) const {
  Result<RosterID> a = GetID();
  if (!a) return Fail(Errorf("roster id: %w", a.error()));
  Result<RosterID> b = other.GetID();
  if (!b) return Fail(Errorf("roster id: %w", b.error()));
  return *a == *b;
}

RosterToml Roster::Toml(const Suite& suite) const {
  RosterToml t;
  t.ID = ID;
  for (const Identity& si : List) {
    // Null entries are left out, so positions in the TOML list can differ from those in List.
    if (si != nullptr) t.List.push_back(si->Toml(suite));
  }
  return t;
}

std::shared_ptr<Roster> RosterToml::Roster(const Suite& suite) const {
  auto r = std::make_shared<::brova::Roster>();
  r->ID = ID;
  for (const network::ServerIdentityToml& t : List) {
    r->List.push_back(std::make_shared<network::ServerIdentity>(t.ServerIdentity(suite)));
  }
  return r;
}

// ---- Tree generators.

std::shared_ptr<Roster> Roster::Self() const {
  // The trees made here refer to this roster, which they never change.
  return std::const_pointer_cast<Roster>(shared_from_this());
}

// Fills the tree level by level, taking members in list order from root and wrapping around. With
// n = 2, six members and root 0, node 0 gets 1 and 2, node 1 gets 3 and 4, and node 2 gets 5. With
// root 4 the order is 4, 5, 0, 1, 2, 3.
std::shared_ptr<Tree> Roster::GenerateNaryTreeWithRoot(int n, const Identity& root) const {
  size_t root_index = 0;
  Identity root_identity;
  if (root != nullptr) {
    auto [index, found] = Search(root->ID);
    if (index < 0) {
      log::Lvl2("Asked for non-existing root:", *root, List);
      return nullptr;
    }
    root_index = static_cast<size_t>(index);
    root_identity = root;
  } else {
    if (List.empty()) return nullptr;
    root_identity = List[0];
  }
  const size_t size = List.size();
  // A single member needs no children, so n is not checked then; GenerateStar relies on this when
  // it passes 0.
  if (size >= 2 && n < 1) {
    log::Error("asked for a tree of", n, "children per node");
    return nullptr;
  }
  auto root_node = NewTreeNode(static_cast<int>(root_index), root_identity);
  // The current level: the nodes still taking children, oldest first.
  std::vector<std::shared_ptr<TreeNode>> level{root_node}, next;
  size_t first = 0;
  for (size_t i = 1; i < size; ++i) {
    const size_t index = (root_index + i) % size;
    if (level[first]->Children.size() >= static_cast<size_t>(n)) {
      ++first;
      // Every parent of this level is full, so the children collected in next become the parents.
      // As n is at least 1 here, next is not empty.
      if (first == level.size()) {
        level = std::move(next);
        next.clear();
        first = 0;
      }
    }
    auto node = NewTreeNode(static_cast<int>(index), List[index]);
    next.push_back(node);
    level[first]->AddChild(node);
  }
  // Self() uses shared_from_this, so the roster must be owned by a shared_ptr when a tree is
  // generated.
  return NewTree(Self(), root_node);
}

std::shared_ptr<Tree> Roster::GenerateNaryTree(int n) const {
  return GenerateNaryTreeWithRoot(n, nullptr);
}

std::shared_ptr<Tree> Roster::GenerateBinaryTree() const { return GenerateNaryTree(2); }

std::shared_ptr<Tree> Roster::GenerateStar() const {
  // Room for all other members under the root, so the tree has a single level below it.
  return GenerateNaryTree(static_cast<int>(List.size()) - 1);
}

std::shared_ptr<Tree> Roster::GenerateBigNaryTree(int n, int nodes) const {
  if (List.empty()) log::Fatal("empty roster");
  if (n < 1) {
    log::Error("asked for a tree of", n, "children per node");
    return nullptr;
  }
  const size_t l = List.size();
  const auto host_of = [&](size_t i) {
    return List[i] == nullptr ? std::string() : List[i]->Address.Host();
  };
  std::vector<bool> used(l, false);
  // When the tree has as many nodes as the roster has members, each member is placed exactly once.
  // Otherwise `used` is not consulted and members can repeat.
  const bool use_all = nodes >= 0 && static_cast<size_t>(nodes) == l;

  auto root = NewTreeNode(0, List[0]);
  used[0] = true;
  std::vector<std::shared_ptr<TreeNode>> level{root};
  int placed = 1;
  // The modulo keeps the index in range for a roster of one.
  size_t candidate = 1 % l;
  while (placed < nodes) {
    std::vector<std::shared_ptr<TreeNode>> next;
    for (size_t i = 0; i < level.size(); ++i) {
      const std::shared_ptr<TreeNode>& parent = level[i];
      // Spreads the remaining nodes over the level instead of filling the first parents. With
      // nodes = 10 and n = 3 the root takes 3, and the 6 left are shared as 6*1/3, 4*2/3 and
      // 2*3/3, so each parent gets 2. The last parent's share is all that remains, so each pass
      // places at least one node and the outer loop ends. The 64-bit product avoids int overflow.
      const int share = static_cast<int>((static_cast<int64_t>(nodes - placed) *
                                          static_cast<int64_t>(i + 1)) /
                                         static_cast<int64_t>(level.size()));
      const int children = std::min(n, share);
      const std::string parent_host =
          parent->ServerIdentity == nullptr ? std::string() : parent->ServerIdentity->Address.Host();
      for (int c = 0; c < children; ++c) {
        const size_t start = candidate;
        std::string host = host_of(candidate);
        bool avoid_host = true;
        // Looks for a member on another host than the parent's, and for an unused one when use_all
        // is set. The host wish is given up after a full circle, but the unused rule is not; it
        // can be met because placed is still below l.
        while ((avoid_host && host == parent_host && l > 1) || (use_all && used[candidate])) {
          candidate = (candidate + 1) % l;
          if (use_all && used[candidate]) {
            // Every member must be used: give up on hosts once around the list.
            if (candidate == start) avoid_host = false;
            continue;
          }
          // Back at the start without finding another host: this member is accepted although it
          // shares the parent's host.
          if (candidate == start) break;
          host = host_of(candidate);
        }
        auto node = NewTreeNode(static_cast<int>(candidate), List[candidate]);
        used[candidate] = true;
        parent->AddChild(node);
        next.push_back(node);
        candidate = (candidate + 1) % l;
        ++placed;
      }
    }
    level = std::move(next);
  }
  return NewTree(Self(), root);
}

}  // namespace brova
