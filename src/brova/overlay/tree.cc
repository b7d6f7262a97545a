/*
 * Builds trees of server nodes over a roster, derives their IDs and key sums, and turns them into
 * bytes and back. NewTreeNode and AddChild make the shape; NewTree then hashes it and stores the
 * key sum of each subtree, so children must be attached before it runs. Going out, MakeTreeMarshal
 * reduces the nodes to IDs, which Marshal encodes. Coming back, NewTreeFromMarshal decodes the
 * record and MakeTree looks each identity up in a roster that the caller supplies. Parents own
 * their children through shared pointers, while the link back is weak.
 */
#include "brova/overlay/tree.h"

#include <openssl/sha.h>

#include <algorithm>
#include <mutex>

#include "brova/base/bn256_suite.h"
#include "brova/base/format.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"

namespace brova {
namespace {

// Id must derive from a 16-byte std::array, which the cast fills with a version 5 UUID. The same
// name gives the same ID in every process, so nodes and trees can be matched across servers
// without exchanging a counter.
template <class Id>
Id IdFromName(std::string_view name) {
  Id id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV5(kNamespaceURL, name).bytes();
  return id;
}

template <class Id>
bool AllZero(const Id& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Parents come before their children, and siblings keep the order in which they were added.
// ComputeTreeID depends on this order: changing it changes the tree IDs. The node must not be
// null.
void PreOrder(const std::shared_ptr<TreeNode>& node,
              std::vector<std::shared_ptr<TreeNode>>& out) {
  out.push_back(node);
  for (const auto& child : node->Children) PreOrder(child, out);
}

std::shared_ptr<Point> KeyOf(const TreeNode& node) {
  return node.ServerIdentity == nullptr ? nullptr : node.ServerIdentity->Public;
}

// Post-order: each node's own key plus its children's aggregates. Keys of another group
// than the node's own cannot be summed and are left out (logged).
std::shared_ptr<Point> SetAggregates(TreeNode& node) {
  // The node's own key decides which group is summed; without one, the first child aggregate that
  // is not null does. For a root A with leaves B and C, the leaves store B and C and the root
  // stores A+B+C.
  std::shared_ptr<Point> sum = KeyOf(node);
  for (const auto& child : node.Children) {
    std::shared_ptr<Point> sub = SetAggregates(*child);
    if (sub == nullptr) continue;
    if (sum == nullptr) {
      sum = sub;
    } else if (sum->MarshalID() != sub->MarshalID()) {
      log::Error("tree aggregate: skipping a key of kind", sub->MarshalID());
    } else {
      sum = sum->Add(*sub);
    }
  }
  // At a leaf, sum is still the identity's own key object, and it may also be a child's aggregate.
  // The clone gives each node a point of its own, so changing one aggregate cannot alter a key or
  // another node's sum.
  node.PublicAggregateSubTree = sum == nullptr ? nullptr
                                               : std::dynamic_pointer_cast<Point>(sum->CloneValue());
  return node.PublicAggregateSubTree;
}

TreeID ComputeTreeID(const Roster* roster, const std::shared_ptr<TreeNode>& root) {
  Bytes input;
  std::vector<std::shared_ptr<TreeNode>> nodes;
  PreOrder(root, nodes);
  for (const auto& node : nodes) {
    std::shared_ptr<Point> key = KeyOf(*node);
    if (key == nullptr) {
      // A node without a key is logged and adds no key bytes, but the ID is still computed.
      log::Error("tree id: node", node->ID, "has no public key");
    } else {
      const Bytes b = key->MarshalBinary();
      input.insert(input.end(), b.begin(), b.end());
    }
    // The marker brings the shape into the hash. A root A with leaves B and C gives A B 01 C 01,
    // while the chain A, B, C gives A B C 01.
    if (node->IsLeaf()) input.push_back(0x01);
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  std::string name(network::kNamespaceBase);
  name += "tree/";
  // The roster's ID is part of the name, so the same nodes over another roster get another tree
  // ID. A null roster counts as the default RosterID.
  name += roster == nullptr ? RosterID().String() : roster->ID.String();
  name += Sprintf("%x", ByteView(digest, sizeof digest));
  return IdFromName<TreeID>(name);
}

// The decoder already refuses deeper nesting; records built in memory are held to the same
// bound so that rebuilding never recurses without limit.
constexpr int kMaxTreeDepth = network::kMaxNesting;

Result<std::shared_ptr<TreeNode>> BuildNode(const TreeMarshal& record,
                                             const std::shared_ptr<TreeNode>& parent,
                                             const Roster& roster, int depth = 0) {
  // The root is built at depth 0, so a node at depth kMaxTreeDepth is still accepted and the next
  // level fails.
  if (depth > kMaxTreeDepth) return Fail(Error::New("tree too deep"));
  // The record holds only the identity's ID; the identity itself and its index come from the
  // roster given here. An identity that is not a member ends the whole build.
  auto [index, member] = roster.Search(record.ServerIdentityID);
  if (index < 0) return Fail(Error::New("didn't find node in roster"));
  auto node = std::make_shared<TreeNode>();
  node->ID = record.TreeNodeID;
  node->ServerIdentity = member;
  node->RosterIndex = index;
  node->Children.reserve(record.Children.size());
  for (const TreeMarshal& child : record.Children) {
    Result<std::shared_ptr<TreeNode>> built = BuildNode(child, node, roster, depth + 1);
    if (!built) return Fail(Errorf("making tree: %w", built.error()));
  }
  // Each child attaches itself to its parent once its own subtree is complete, so the loop above
  // must not add it again. The root has a null parent and is only returned.
  if (parent != nullptr) parent->AddChild(node);
  return node;
}

}  // namespace

// ---- IDs.

std::string TreeID::String() const { return UUID(*this).String(); }
bool TreeID::IsNil() const { return AllZero(*this); }
bool TreeID::Equals(const TreeID& other) const {
  log::Warn("Deprecated: TreeID.Equals will be removed in brova.v2");
  return Equal(other);
}

std::string TreeNodeID::String() const { return UUID(*this).String(); }
bool TreeNodeID::IsNil() const { return AllZero(*this); }

// ---- Tree nodes.

std::shared_ptr<TreeNode> NewTreeNode(int index, std::shared_ptr<network::ServerIdentity> identity) {
  auto node = std::make_shared<TreeNode>();
  // The ID depends on the public key alone, not on the index or address. Two nodes for the same
  // server therefore share an ID, and so do all nodes without a key.
  const std::string key =
      identity == nullptr || identity->Public == nullptr ? std::string() : identity->Public->String();
  node->ID = IdFromName<TreeNodeID>(key);
  node->ServerIdentity = std::move(identity);
  node->RosterIndex = index;
  return node;
}

std::string TreeNode::Name() const {
  return ServerIdentity == nullptr ? std::string() : std::string(ServerIdentity->Address);
}

bool TreeNode::IsConnectedTo(const network::ServerIdentity& identity) const {
  // Parent() is null at the root, so the null test has to come first.
  auto is = [&](const std::shared_ptr<TreeNode>& n) {
    return n != nullptr && n->ServerIdentity != nullptr && n->ServerIdentity->Equal(identity);
  };
  if (is(Parent())) return true;
  return std::any_of(Children.begin(), Children.end(), is);
}

// Climbs the parent links to the topmost node and compares that node's ID with the root's; the
// tree's own nodes are not searched.
bool TreeNode::IsInTree(const Tree& tree) const {
  if (tree.Root == nullptr) return false;
  const TreeNode* top = this;
  std::shared_ptr<TreeNode> up = top->Parent();
  while (up != nullptr) {
    top = up.get();
    up = up->Parent();
  }
  return top->ID == tree.Root->ID;
}

// The child's link is weak because the parent already owns the child; two shared pointers would
// keep both alive forever. The parent must itself be held by a shared_ptr, or weak_from_this() is
// empty. Neither the tree ID nor the aggregates are updated here.
void TreeNode::AddChild(const std::shared_ptr<TreeNode>& child) {
  Children.push_back(child);
  child->parent_ = weak_from_this();
}

// Children are compared pairwise by position, so the same children in another order make the nodes
// unequal. RosterIndex and the aggregates are not compared.
bool TreeNode::Equal(const TreeNode& other) const {
  const auto identity_id = [](const TreeNode& n) {
    return n.ServerIdentity == nullptr ? network::ServerIdentityID{} : n.ServerIdentity->ID;
  };
  if (ID != other.ID || identity_id(*this) != identity_id(other)) {
    log::Lvl4("TreeNode: ids are not equal");
    return false;
  }
  if (Children.size() != other.Children.size()) {
    log::Lvl4("TreeNode: number of children are not equal");
    return false;
  }
  for (size_t i = 0; i < Children.size(); ++i) {
    if (!Children[i]->Equal(*other.Children[i])) {
      log::Lvl4("TreeNode: children are not equal");
      return false;
    }
  }
  return true;
}

void TreeNode::Visit(int first_depth, const std::function<void(int, TreeNode&)>& fn) {
  fn(first_depth, *this);
  for (const auto& child : Children) child->Visit(first_depth + 1, fn);
}

// The node itself is not counted: a root with two leaves gives 2, where Tree::Size() gives 3.
int TreeNode::SubtreeCount() const {
  int n = 0;
  for (const auto& child : Children) n += 1 + child->SubtreeCount();
  return n;
}

// Sums afresh from the suite's null point and leaves the stored PublicAggregateSubTree alone.
// There is no test of the key's kind as in SetAggregates, so the keys must belong to the suite's
// group.
std::shared_ptr<Point> TreeNode::AggregatePublic(const Suite& suite) const {
  std::shared_ptr<Point> sum = suite.NullPoint();
  if (std::shared_ptr<Point> key = KeyOf(*this)) sum = sum->Add(*key);
  for (const auto& child : Children) sum = sum->Add(*child->AggregatePublic(suite));
  return sum;
}

// ---- Trees.

std::shared_ptr<Tree> NewTree(std::shared_ptr<Roster> roster, std::shared_ptr<TreeNode> root) {
  // The root must not be null, but the roster may be. The ID is computed first because the moves
  // below empty both arguments.
  auto tree = std::make_shared<Tree>();
  tree->ID = ComputeTreeID(roster.get(), root);
  tree->Roster = std::move(roster);
  tree->Root = std::move(root);
  SetAggregates(*tree->Root);
  return tree;
}

// The walk runs to the end, so if several nodes share the ID the last one in pre-order is
// returned; null if there is none.
std::shared_ptr<TreeNode> Tree::Search(const TreeNodeID& id) const {
  std::shared_ptr<TreeNode> found;
  for (const auto& node : List()) {
    if (node->ID == id) found = node;
  }
  return found;
}

std::vector<std::shared_ptr<TreeNode>> Tree::List() const {
  std::vector<std::shared_ptr<TreeNode>> nodes;
  if (Root != nullptr) PreOrder(Root, nodes);
  return nodes;
}

int Tree::Size() const { return static_cast<int>(List().size()); }

// Leaves pass for any n; the other nodes need exactly n children. With n = 2, a root with two
// leaves passes and a root with one child fails.
bool Tree::IsNary(const TreeNode& root, int n) const {
  const size_t count = root.Children.size();
  if (count != 0 && count != static_cast<size_t>(n)) {
    log::Lvl3("Only", count, "children for", root.ID);
    return false;
  }
  for (const auto& child : root.Children) {
    if (!IsNary(*child, n)) return false;
  }
  return true;
}

// True when each roster member has at least one node in the tree; a member may have several. A
// null member makes it false, and an empty roster gives true.
bool Tree::UsesList() const {
  if (Roster == nullptr) return false;
  const std::vector<std::shared_ptr<TreeNode>> nodes = List();
  return std::all_of(Roster->List.begin(), Roster->List.end(), [&](const auto& si) {
    return si != nullptr && std::any_of(nodes.begin(), nodes.end(), [&](const auto& node) {
             return node->ServerIdentity != nullptr && node->ServerIdentity->ID == si->ID;
           });
  });
}

bool Tree::Equal(const Tree& other) const {
  const RosterID mine = Roster == nullptr ? RosterID{} : Roster->ID;
  const RosterID theirs = other.Roster == nullptr ? RosterID{} : other.Roster->ID;
  if (ID != other.ID || mine != theirs) {
    log::Lvl4("Ids of trees don't match");
    return false;
  }
  // Without both roots there is nothing to walk: two missing roots are equal, one missing root is
  // not.
  if (Root == nullptr || other.Root == nullptr) return Root == other.Root;
  return Root->Equal(*other.Root);
}

std::string Tree::String() const {
  return Sprintf("TreeId:%s - RosterId:%s - RootId:%s", ID.String(),
                 Roster == nullptr ? RosterID().String() : Roster->ID.String(),
                 Root == nullptr ? TreeNodeID().String() : Root->ID.String());
}

std::string Tree::Dump() const {
  std::string out = "Tree " + ID.String() + " is:";
  if (Root == nullptr) return out;
  const auto key = [](const TreeNode& n) {
    std::shared_ptr<Point> k = KeyOf(n);
    return k == nullptr ? std::string("<nil>") : k->String();
  };
  Root->Visit(0, [&](int depth, TreeNode& node) {
    std::shared_ptr<TreeNode> parent = node.Parent();
    if (parent == nullptr) {
      out += Sprintf("\n%s/%s is root", key(node), node.Name());
    } else {
      out += Sprintf("\n%d - %s/%s has parent %s/%s", depth, key(node), node.Name(), key(*parent),
                     parent->Name());
    }
  });
  return out;
}

// TreeID and RosterID stay at their defaults in these records, as only the top record carries
// them. Index and aggregates are not copied either; BuildNode and SetAggregates work them out
// again.
TreeMarshal TreeMarshalCopyTree(const TreeNode& node) {
  TreeMarshal record;
  record.TreeNodeID = node.ID;
  if (node.ServerIdentity != nullptr) record.ServerIdentityID = node.ServerIdentity->ID;
  record.Children.reserve(node.Children.size());
  for (const auto& child : node.Children) record.Children.push_back(TreeMarshalCopyTree(*child));
  return record;
}

TreeMarshal Tree::MakeTreeMarshal() const {
  if (Roster == nullptr) return TreeMarshal{};
  TreeMarshal top;
  top.TreeID = ID;
  top.RosterID = Roster->ID;
  // The root becomes the single child of a top record that stands for no node, and MakeTree reads
  // it back from Children[0]. Without a roster the record has no children, which MakeTree refuses.
  if (Root != nullptr) top.Children.push_back(TreeMarshalCopyTree(*Root));
  return top;
}

// The bytes name servers by ID only, so the reader needs the same roster to rebuild the tree.
// BinaryMarshaler sends that roster along.
Result<Bytes> Tree::Marshal() const {
  RegisterTreeMessages();
  Result<Bytes> data = network::Marshal(MakeTreeMarshal());
  if (!data) return Fail(Errorf("making tree marshal: %w", data.error()));
  return data;
}

Result<Bytes> Tree::BinaryMarshaler() const {
  Result<Bytes> t = Marshal();
  if (!t) return Fail(Errorf("marshaling: %w", t.error()));
  TbmStruct tbm;
  // T holds bytes that are already encoded, so reading takes two decodings: the TbmStruct first,
  // then the tree record inside NewTreeFromMarshal. Marshal() has also registered the message
  // types that the second encoding needs.
  tbm.T = std::move(*t);
  tbm.Ro = Roster;
  Result<Bytes> data = network::Marshal(tbm);
  if (!data) return Fail(Errorf("marshaling: %w", data.error()));
  return data;
}

Error Tree::BinaryUnmarshaler(const Suite* suite, ByteView data) {
  RegisterTreeMessages();
  Result<network::Message> msg = network::Unmarshal(data, suite);
  std::shared_ptr<TbmStruct> tbm = msg ? msg->As<TbmStruct>() : nullptr;
  // A decoding failure and a message of another type both end here with the same error.
  if (tbm == nullptr) return Error::New("Didn't find TBMstruct");
  Result<std::shared_ptr<Tree>> tree = NewTreeFromMarshal(suite, tbm->T, tbm->Ro);
  if (!tree) return Errorf("making tree marshal: %w", tree.error());
  // The members are set only after every step has succeeded, so a failed call leaves this tree as
  // it was.
  ID = (*tree)->ID;
  Root = (*tree)->Root;
  Roster = tbm->Ro;
  return Error();
}

Result<std::shared_ptr<Tree>> NewTreeFromMarshal(const Suite* suite, ByteView data,
                                                 std::shared_ptr<Roster> roster) {
  RegisterTreeMessages();
  Result<network::Message> msg = network::Unmarshal(data, suite);
  if (!msg) return Fail(msg.error());
  std::shared_ptr<TreeMarshal> record = msg->As<TreeMarshal>();
  if (msg->TypeID() != TreeMarshalType() || record == nullptr) {
    return Fail(Error::New("Didn't receive TreeMarshal-struct"));
  }
  Result<std::shared_ptr<Tree>> tree = record->MakeTree(std::move(roster));
  if (!tree) return Fail(Errorf("making tree: %w", tree.error()));
  return tree;
}

Result<std::shared_ptr<Tree>> TreeMarshal::MakeTree(std::shared_ptr<::brova::Roster> roster) const {
  // Inside this class RosterID and TreeID name the record's fields, not the types. The roster must
  // be the one the tree was made with, since each node is looked up in it.
  if (roster == nullptr || RosterID != roster->ID) return Fail(Error::New("Not correct Roster-Id"));
  if (Children.empty()) return Fail(Error::New("marshalled tree has no root"));
  Result<std::shared_ptr<TreeNode>> root = BuildNode(Children[0], nullptr, *roster);
  if (!root) return Fail(Errorf("making tree: %w", root.error()));
  auto tree = std::make_shared<Tree>();
  // The ID is copied from the record, not computed again; the aggregates are not in the record and
  // have to be rebuilt below.
  tree->ID = TreeID;
  tree->Roster = std::move(roster);
  tree->Root = *root;
  SetAggregates(*tree->Root);
  return tree;
}

std::string TreeMarshal::String() const {
  std::string out = ServerIdentityID.String() + "\n";
  for (const TreeMarshal& child : Children) out += child.String();
  return out;
}

// ---- Message types.

void RegisterTreeMessages() {
  static std::once_flag once;
  // Callers that arrive during the first run wait until it is finished, so after this call the
  // types are registered whichever thread did the work. Functions here call it before they encode
  // or decode.
  std::call_once(once, [] {
    // Rosters carry the members' service keys, BN256 points among them.
    RegisterBn256Kinds();
    network::RegisterMessage<Tree>();
    network::RegisterMessage<TbmStruct>();
    // Also registered with the framework's other types at its start-up; registering the
    // same codec again changes nothing.
    network::RegisterMessage<TreeMarshal>();
    network::RegisterMessage<Roster>();
    network::RegisterMessage<TreeNode>();
  });
}

network::MessageTypeID TreeMarshalType() {
  RegisterTreeMessages();
  return network::MessageType<TreeMarshal>();
}

}  // namespace brova
