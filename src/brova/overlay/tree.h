// Trees over a roster: rooted trees of TreeNode records along which tree-node instances
// send to parent and children and aggregate their children's answers.
//
// A tree refers to its roster and its nodes to the roster's identity records; nothing
// copies them. A node holds its children and only a weak reference to its parent, so a tree
// is freed with its root. Trees travel between peers as TreeMarshal records (IDs only) and
// are rebuilt against a roster the receiver already has. Once built and shared, a tree is
// only read.
//
// RegisterTreeMessages is safe to call from any thread, any number of times.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"

namespace brova {

struct TreeID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const TreeID& other) const { return *this == other; }
  // Equal, after a deprecation warning.
  bool Equals(const TreeID& other) const;
  bool IsNil() const;

  friend bool operator==(const TreeID& a, const TreeID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const TreeID& a, const TreeID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

struct TreeNodeID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const TreeNodeID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const TreeNodeID& a, const TreeNodeID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const TreeNodeID& a, const TreeNodeID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

struct TreeNode : std::enable_shared_from_this<TreeNode> {
  // Derived from the member's key alone: two nodes for one member share it.
  TreeNodeID ID{};
  std::shared_ptr<network::ServerIdentity> ServerIdentity;
  int32_t RosterIndex = 0;
  std::vector<std::shared_ptr<TreeNode>> Children;
  // The node's own key plus the sum over its subtree; set when a tree is built.
  std::shared_ptr<Point> PublicAggregateSubTree;

  // The parent is a back reference: never encoded, compared or copied deeply.
  BROVA_RECORD(TreeNode, "brova.TreeNode", BROVA_FIELD(ID), BROVA_FIELD(ServerIdentity),
               BROVA_FIELD(RosterIndex), BROVA_PRIVATE(Parent), BROVA_FIELD(Children),
               BROVA_FIELD(PublicAggregateSubTree));

  // Null at the root.
  std::shared_ptr<TreeNode> Parent() const { return parent_.lock(); }
  // The member's address.
  std::string Name() const;
  // The node ID's text.
  std::string String() const { return ID.String(); }
  bool IsLeaf() const { return Children.empty(); }
  bool IsRoot() const { return parent_.expired(); }
  // Whether the parent or a child stands for `identity` (same key).
  bool IsConnectedTo(const network::ServerIdentity& identity) const;
  // Whether the top of this node's chain of parents is the tree's root.
  bool IsInTree(const Tree& tree) const;
  // Appends `child` and makes this node its parent. This node must be owned by a shared_ptr.
  void AddChild(const std::shared_ptr<TreeNode>& child);
  // Same IDs, same identity IDs and equal children in order (a mismatch logged at level 4).
  bool Equal(const TreeNode& other) const;
  // fn(depth, node) for this node, then for each child's subtree at depth + 1.
  void Visit(int first_depth, const std::function<void(int, TreeNode&)>& fn);
  // The number of nodes below this one.
  int SubtreeCount() const;
  // The sum of the keys of this node and all below it, from the suite's neutral element.
  std::shared_ptr<Point> AggregatePublic(const Suite& suite) const;

 private:
  friend struct Tree;
  std::weak_ptr<TreeNode> parent_;
};

// A node for a member, without parent or children.
std::shared_ptr<TreeNode> NewTreeNode(int index, std::shared_ptr<network::ServerIdentity> identity);

struct TreeMarshal;

struct Tree {
  TreeID ID{};
  std::shared_ptr<::brova::Roster> Roster;
  std::shared_ptr<TreeNode> Root;

  BROVA_RECORD(Tree, "brova.Tree", BROVA_FIELD(ID), BROVA_FIELD(Roster), BROVA_FIELD(Root));

  // The node with that ID: the last in pre-order when a member stands more than once.
  std::shared_ptr<TreeNode> Search(const TreeNodeID& id) const;
  // All nodes in pre-order.
  std::vector<std::shared_ptr<TreeNode>> List() const;
  int Size() const;
  // Whether every node of the subtree has no children or exactly n (else logged at level 3).
  bool IsNary(const TreeNode& root, int n) const;
  bool IsBinary(const TreeNode& root) const { return IsNary(root, 2); }
  // Whether every member of the roster stands for some node.
  bool UsesList() const;
  bool Equal(const Tree& other) const;
  std::string String() const;
  std::string Dump() const;

  // The IDs-only form; an empty record for a tree without a roster.
  TreeMarshal MakeTreeMarshal() const;
  // The envelope of MakeTreeMarshal().
  Result<Bytes> Marshal() const;
  // The self-contained form: the marshalled tree with its roster.
  Result<Bytes> BinaryMarshaler() const;
  // Fills this tree from BinaryMarshaler() bytes; changes nothing on failure.
  Error BinaryUnmarshaler(const Suite* suite, ByteView data);
};

// A tree with its ID computed and its subtree aggregates set.
std::shared_ptr<Tree> NewTree(std::shared_ptr<Roster> roster, std::shared_ptr<TreeNode> root);
// A tree from the envelope of a TreeMarshal, against `roster`.
Result<std::shared_ptr<Tree>> NewTreeFromMarshal(const Suite* suite, ByteView data,
                                                 std::shared_ptr<Roster> roster);

// A tree as peers send it: a top record with the tree's and the roster's IDs and one child,
// the root's record; each node's record holds its ID and its identity's ID.
struct TreeMarshal {
  ::brova::TreeNodeID TreeNodeID{};
  ::brova::TreeID TreeID{};
  network::ServerIdentityID ServerIdentityID{};
  ::brova::RosterID RosterID{};
  std::vector<TreeMarshal> Children;

  BROVA_RECORD(TreeMarshal, "brova.TreeMarshal", BROVA_FIELD(TreeNodeID), BROVA_FIELD(TreeID),
               BROVA_FIELD(ServerIdentityID), BROVA_FIELD(RosterID), BROVA_FIELD(Children));

  // The tree against `roster`, whose ID must be the record's.
  Result<std::shared_ptr<Tree>> MakeTree(std::shared_ptr<::brova::Roster> roster) const;
  std::string String() const;
};

// The record of a node and its subtree.
TreeMarshal TreeMarshalCopyTree(const TreeNode& node);

// A tree in one piece: the envelope of its TreeMarshal and its roster.
struct TbmStruct {
  Bytes T;
  std::shared_ptr<Roster> Ro;

  BROVA_RECORD(TbmStruct, "brova.tbmStruct", BROVA_FIELD(T), BROVA_FIELD(Ro));
};

// Registers Tree and tbmStruct, and also TreeMarshal, Roster and TreeNode (the framework's
// start-up registers those too; the same codec twice changes nothing) and the BN256 kinds.
// Safe to call more than once; the tree operations call it themselves.
void RegisterTreeMessages();
// The message type of TreeMarshal.
network::MessageTypeID TreeMarshalType();

}  // namespace brova
