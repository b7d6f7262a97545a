/*
 * Builds trees over small rosters and checks their shape, IDs, aggregates, relations, encodings
 * and texts against values worked out by hand or by outside tools. Most checks flatten a tree into
 * roster indices, since keys are random and differ from run to run while the indices for a given
 * shape stay fixed. A node's ID follows from its member's key and a tree's ID from the keys, the
 * leaves and the roster, and many of the expectations rest on this. Log messages are read through
 * a capture that must be in place before the call that logs.
 */
#include "brova/overlay/tree.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"
#include "testing/log_capture.h"
#include "testing/outside_tool.h"
#include "testing/run_command.h"

namespace {

namespace log = brova::log;
using brova::NewRoster;
using brova::Roster;
using brova::Tree;
using brova::TreeNode;
using Identity = Roster::Identity;
using testutil::Capture;

// The random scalar is dropped after the multiplication, so members have a public key only. That
// is enough here, as nothing in these tests signs or opens a connection.
std::shared_ptr<brova::Point> EdKey() {
  auto suite = brova::Ed25519Suite();
  return suite->BasePoint()->Mul(*suite->RandomScalar());
}

Identity Member(const std::string& host, int port) {
  auto addr = brova::network::NewAddress("tls", host + ":" + std::to_string(port));
  return std::make_shared<brova::network::ServerIdentity>(
      brova::network::NewServerIdentity(EdKey(), addr));
}

// n members on n hosts.
std::shared_ptr<Roster> RosterOf(int n) {
  std::vector<Identity> list;
  for (int i = 0; i < n; ++i) list.push_back(Member("10.0.0." + std::to_string(i + 1), 7770));
  return NewRoster(list);
}

// Keeps the order of the input: applied to List() it gives the pre-order walk, applied to Children
// the order of the siblings.
std::vector<int> Indices(const std::vector<std::shared_ptr<TreeNode>>& nodes) {
  std::vector<int> out;
  for (const auto& n : nodes) out.push_back(n->RosterIndex);
  return out;
}

std::vector<int> ChildIndices(const TreeNode& node) { return Indices(node.Children); }

TEST(TreeGenerateTest, BinaryTreeOfSeven) {
  auto r = RosterOf(7);
  auto t = r->GenerateBinaryTree();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Size(), 7);
  EXPECT_TRUE(t->IsBinary(*t->Root));
  EXPECT_EQ(t->Root->RosterIndex, 0);
  // Members are placed level by level in roster order, so with two children per node, member i
  // gets 2i + 1 and 2i + 2: 0 has 1 and 2, 1 has 3 and 4, 2 has 5 and 6.
  EXPECT_EQ(ChildIndices(*t->Root), (std::vector<int>{1, 2}));
  EXPECT_EQ(ChildIndices(*t->Root->Children[0]), (std::vector<int>{3, 4}));
  EXPECT_EQ(ChildIndices(*t->Root->Children[1]), (std::vector<int>{5, 6}));
  for (const auto& leaf : t->Root->Children[0]->Children) EXPECT_TRUE(leaf->IsLeaf());
  // Pre-order finishes the subtree of 1, with 3 and 4, before it comes to 2; the order of the list
  // is therefore not the order of placement.
  EXPECT_EQ(Indices(t->List()), (std::vector<int>{0, 1, 3, 4, 2, 5, 6}));
  EXPECT_TRUE(t->UsesList());
  EXPECT_EQ(t->Roster, r);
  // Nodes stand for the roster's own records.
  EXPECT_EQ(t->Root->Children[1]->ServerIdentity.get(), r->List[2].get());
}

TEST(TreeGenerateTest, RootInsideTheListWrapsAround) {
  auto r = RosterOf(5);
  auto t = r->GenerateNaryTreeWithRoot(2, r->List[3]);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Root->RosterIndex, 3);
  EXPECT_EQ(t->Root->ServerIdentity, r->List[3]);
  // From root 3 the roster is read as 3, 4, 0, 1, 2. The root takes the next two, 4 and 0, then 4
  // takes 1 and 2, and nothing is left for 0.
  EXPECT_EQ(ChildIndices(*t->Root), (std::vector<int>{4, 0}));
  EXPECT_EQ(ChildIndices(*t->Root->Children[0]), (std::vector<int>{1, 2}));
  EXPECT_TRUE(t->Root->Children[1]->IsLeaf());
}

TEST(TreeGenerateTest, RootThatIsNoMemberGivesNone) {
  auto r = RosterOf(3);
  Capture capture(2);
  // This member has a random key of its own and is not in the roster; the result is null along
  // with exactly one log line.
  EXPECT_EQ(r->GenerateNaryTreeWithRoot(2, Member("10.9.9.9", 1)), nullptr);
  auto lines = capture.At();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Asked for non-existing root: ")) << lines[0];
}

TEST(TreeGenerateTest, StarAndTernary) {
  // A lone member leaves the star with no children to give, which must still yield a tree, not
  // null.
  auto one = RosterOf(1)->GenerateStar();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Size(), 1);
  EXPECT_TRUE(one->Root->IsLeaf());

  auto star = RosterOf(5)->GenerateStar();
  EXPECT_EQ(ChildIndices(*star->Root), (std::vector<int>{1, 2, 3, 4}));

  auto t = RosterOf(6)->GenerateNaryTree(3);
  EXPECT_EQ(ChildIndices(*t->Root), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ChildIndices(*t->Root->Children[0]), (std::vector<int>{4, 5}));
  // Each node must have either no children or exactly three. Members 1, 2 and 3 fill the root,
  // which leaves only 4 and 5 for member 1, so the check fails there.
  EXPECT_FALSE(t->IsNary(*t->Root, 3));
  EXPECT_EQ(RosterOf(3)->GenerateNaryTree(0), nullptr);
}

TEST(TreeGenerateTest, BigNaryTreeOverFourHosts) {
  auto r = RosterOf(4);
  // Ten nodes over four members: members have to be used more than once, unlike in the generators
  // above, which place each member a single time.
  auto t = r->GenerateBigNaryTree(2, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Size(), 10);
  EXPECT_EQ(t->Root->RosterIndex, 0);
  std::map<int, int> per_depth, per_member;
  t->Root->Visit(0, [&](int depth, TreeNode& node) {
    ++per_depth[depth];
    ++per_member[node.RosterIndex];
    // The root has no parent and is passed over; for the rest, parent and child must sit on
    // different hosts, which four hosts make possible.
    if (auto parent = node.Parent()) {
      EXPECT_NE(node.ServerIdentity->Address.Host(), parent->ServerIdentity->Address.Host());
    }
    EXPECT_LE(node.Children.size(), 2u);
  });
  // Levels fill from the top: 1 + 2 + 4 = 7 nodes, and the remaining 3 go to depth 3. One node
  // there ends up with a single child, hence the upper limit above and not an exact count.
  EXPECT_EQ(per_depth, (std::map<int, int>{{0, 1}, {1, 2}, {2, 4}, {3, 3}}));
  for (int m = 0; m < 4; ++m) EXPECT_GT(per_member[m], 1) << "member " << m;
  // The level-by-level placement, worked out by hand.
  EXPECT_EQ(Indices(t->List()), (std::vector<int>{0, 1, 3, 0, 1, 2, 1, 2, 3, 0}));
  EXPECT_TRUE(t->UsesList());
}

TEST(TreeGenerateTest, BigNaryTreeKeepsChildrenOffTheParentsHost) {
  // Two hosts, two members each: every child lands on the other host.
  std::vector<Identity> list = {Member("10.0.0.1", 1), Member("10.0.0.1", 2),
                                Member("10.0.0.2", 1), Member("10.0.0.2", 2)};
  // Seven nodes from four members force repeats, so the host rule has to hold for reused members
  // too.
  auto t = NewRoster(list)->GenerateBigNaryTree(2, 7);
  ASSERT_EQ(t->Size(), 7);
  t->Root->Visit(0, [&](int, TreeNode& node) {
    if (auto parent = node.Parent()) {
      EXPECT_NE(node.ServerIdentity->Address.Host(), parent->ServerIdentity->Address.Host());
    }
  });
}

TEST(TreeGenerateTest, BigNaryTreeWithExactlyAllMembersUsesEachOnce) {
  // All on one host: host avoidance must give way to using everyone.
  std::vector<Identity> list;
  for (int i = 0; i < 6; ++i) list.push_back(Member("10.0.0.1", 7000 + i));
  // With as many nodes as members there is no room for a repeat: using one member twice would
  // leave another out. Since no other host exists, children have to share the host of their
  // parent.
  auto t = NewRoster(list)->GenerateBigNaryTree(2, 6);
  ASSERT_EQ(t->Size(), 6);
  std::map<int, int> seen;
  for (const auto& n : t->List()) ++seen[n.get()->RosterIndex];
  EXPECT_EQ(seen.size(), 6u);
  for (auto& [index, count] : seen) EXPECT_EQ(count, 1) << index;

  // Distinct hosts, and more children per node than members.
  auto wide = RosterOf(5)->GenerateBigNaryTree(10, 5);
  // The root may take ten children but only four members remain, so all of them land directly
  // below it, in roster order.
  EXPECT_EQ(ChildIndices(*wide->Root), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(RosterOf(3)->GenerateBigNaryTree(0, 3), nullptr);
}

TEST(TreeGenerateTest, BigNaryTreeOfAnEmptyRosterStopsTheProcess) {
  Roster empty;
  // The call ends the process, so EXPECT_EXIT runs it in a child process and matches the exit code
  // and the error output there.
  EXPECT_EXIT(empty.GenerateBigNaryTree(2, 3), testing::ExitedWithCode(1), "empty roster");
}

TEST(TreeTest, SearchReturnsTheLastMatchInPreOrder) {
  auto r = RosterOf(4);
  auto t = r->GenerateBigNaryTree(2, 10);
  const auto nodes = t->List();
  // Member 1 stands at pre-order positions 1, 4 and 6.
  ASSERT_EQ(nodes[6]->RosterIndex, 1);
  // Node IDs come from the member's key, so the three nodes of member 1 carry the same ID and a
  // search cannot tell them apart. Callers that need one particular node of a repeated member
  // cannot find it by ID.
  auto found = t->Search(nodes[1]->ID);
  ASSERT_NE(found, nullptr);
  // Compares pointers, since comparing IDs would hold for each of the three nodes.
  EXPECT_EQ(found, nodes[6]);
  EXPECT_EQ(t->Search(brova::TreeNodeID{}), nullptr);
}

// The ID rules, recomputed by Python: node IDs name the key's hex text; the tree ID hashes
// the keys in pre-order with 0x01 after every leaf and names the namespace base, "tree/",
// the roster ID and the digest.
TEST(TreeTest, IdsFollowTheNamingRules) {
  auto r = RosterOf(5);
  auto t = r->GenerateBinaryTree();
  std::string hex;
  // For five members the walk is 0, 1, 3, 4, 2 with leaves 3, 4 and 2, so the text is k0 k1 k3 01
  // k4 01 k2 01. The marks make the shape count as well as the order of the keys.
  for (const auto& n : t->List()) {
    hex += n->ServerIdentity->Public->String();
    if (n->IsLeaf()) hex += "01";
  }
  const std::string script =
      "import hashlib,uuid,sys; d=hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest(); "
      "print(uuid.uuid5(uuid.NAMESPACE_URL, 'https://zorvane.org/tree/' + sys.argv[2] + d)); "
      "print(uuid.uuid5(uuid.NAMESPACE_URL, sys.argv[3]))";
  const testutil::Tool python = testutil::FindPython();
  VIMO_REQUIRE_TOOL(python);
  // Python sees the hex text as argv[1], the roster ID as argv[2] and the key of member 2 as
  // argv[3]. It prints the tree ID on the first line and that member's node ID on the second.
  const std::string out = testutil::TrimNewlines(
      python.Output("-c " + testutil::ShellQuote(script) + " " + hex + " " + r->ID.String() + " " +
                    r->List[2]->Public->String()));
  ASSERT_FALSE(out.empty());
  const size_t nl = out.find('\n');
  EXPECT_EQ(t->ID.String(), out.substr(0, nl));
  // The right child of the root stands for member 2, whose key was handed to the script.
  EXPECT_EQ(t->Root->Children[1]->ID.String(), out.substr(nl + 1));

  // The same shape over the same roster gives the same ID; another shape another.
  EXPECT_EQ(r->GenerateBinaryTree()->ID, t->ID);
  // The star walks 0, 1, 2, 3, 4 and marks all but the first as leaves, so the hashed bytes differ
  // although the keys and the roster are the same.
  EXPECT_NE(r->GenerateStar()->ID, t->ID);
}

TEST(TreeTest, SubtreeAggregates) {
  auto r = RosterOf(7);
  auto t = r->GenerateBinaryTree();
  // Holds because this tree has each member exactly once; a tree that repeats or omits members
  // would sum to something else.
  EXPECT_TRUE(t->Root->PublicAggregateSubTree->Equal(*r->Aggregate));
  auto left = t->Root->Children[0];
  // The subtree of member 1 covers 1, 3 and 4: the node's own key is part of the sum.
  auto want = left->ServerIdentity->Public->Add(*left->Children[0]->ServerIdentity->Public)
                  ->Add(*left->Children[1]->ServerIdentity->Public);
  EXPECT_TRUE(left->PublicAggregateSubTree->Equal(*want));
  EXPECT_TRUE(left->Children[1]->PublicAggregateSubTree->Equal(*left->Children[1]->ServerIdentity->Public));
  // Its own value: changing it leaves the member's key alone.
  EXPECT_NE(left->Children[1]->PublicAggregateSubTree, left->Children[1]->ServerIdentity->Public);
  // Recomputing the sum on demand must agree with the value stored in the node.
  EXPECT_TRUE(left->AggregatePublic(*brova::Ed25519Suite())->Equal(*want));
}

TEST(TreeTest, MarshalledTreeRebuildsEqualWithTheSameId) {
  auto r = RosterOf(4);
  // Nine nodes over four members, so the round trip also covers repeated members, whose records
  // carry equal IDs.
  auto t = r->GenerateBigNaryTree(2, 9);
  brova::TreeMarshal tm = t->MakeTreeMarshal();
  EXPECT_EQ(tm.TreeID, t->ID);
  EXPECT_EQ(tm.RosterID, r->ID);
  // The top record describes the tree and not a node: it holds the tree and roster IDs, leaves the
  // node fields nil and has the root as its one child. Records below it do the reverse and leave
  // the tree ID nil.
  EXPECT_TRUE(tm.TreeNodeID.IsNil());
  EXPECT_TRUE(tm.ServerIdentityID.IsNil());
  ASSERT_EQ(tm.Children.size(), 1u);
  EXPECT_EQ(tm.Children[0].TreeNodeID, t->Root->ID);
  EXPECT_TRUE(tm.Children[0].TreeID.IsNil());

  // Records name members by ID alone, so the roster is needed to get back the identities, their
  // keys and the aggregates.
  auto back = tm.MakeTree(r);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->ID, t->ID);
  EXPECT_TRUE((*back)->Equal(*t));
  EXPECT_TRUE(t->Equal(**back));
  // Roster indices are not part of the records and have to be found again from the roster.
  EXPECT_EQ(Indices((*back)->List()), Indices(t->List()));
  EXPECT_TRUE((*back)->Root->PublicAggregateSubTree->Equal(*t->Root->PublicAggregateSubTree));
  // Parent links are not written either; rebuilding must set them, or walks towards the root would
  // stop short.
  EXPECT_EQ((*back)->Root->Children[0]->Parent(), (*back)->Root);

  // Through the envelope too.
  auto data = t->Marshal();
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  auto again = brova::NewTreeFromMarshal(brova::Ed25519Suite().get(), *data, r);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE((*again)->Equal(*t));
}

TEST(TreeTest, MakeTreeRefusals) {
  auto r = RosterOf(3);
  auto other = RosterOf(3);
  auto t = r->GenerateBinaryTree();

  // Both rosters have three members, but their keys and therefore their IDs differ, and the roster
  // ID is compared.
  auto wrong = t->MakeTreeMarshal().MakeTree(other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "Not correct Roster-Id");

  // A node of another roster deep in the tree.
  brova::TreeMarshal tm = t->MakeTreeMarshal();
  // Children[0] is the root's record, so this is the root's second child. The top-level IDs stay
  // valid, and the error can only come from looking up the member deeper down.
  tm.Children[0].Children[1].ServerIdentityID = other->List[0]->ID;
  auto stranger = tm.MakeTree(r);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().Message().ends_with("didn't find node in roster"))
      << stranger.error().Message();

  brova::TreeMarshal rootless = t->MakeTreeMarshal();
  rootless.Children.clear();
  EXPECT_FALSE(rootless.MakeTree(r).has_value());

  Tree bare;
  // A tree without a root gives an empty record instead of failing.
  brova::TreeMarshal empty = bare.MakeTreeMarshal();
  EXPECT_TRUE(empty.TreeID.IsNil());
  EXPECT_TRUE(empty.Children.empty());

  // An envelope of something else.
  brova::RegisterTreeMessages();
  // These bytes form a proper envelope, so decoding succeeds and the refusal comes from the type
  // found inside.
  auto roster_bytes = brova::network::Marshal(*r);
  ASSERT_TRUE(roster_bytes.has_value());
  auto not_tree = brova::NewTreeFromMarshal(brova::Ed25519Suite().get(), *roster_bytes, r);
  ASSERT_FALSE(not_tree.has_value());
  EXPECT_EQ(not_tree.error().Message(), "Didn't receive TreeMarshal-struct");

  auto bad = brova::NewTreeFromMarshal(brova::Ed25519Suite().get(), brova::Bytes{1, 2, 3}, r);
  EXPECT_FALSE(bad.has_value());
}

TEST(TreeTest, BinaryFormCarriesTheRoster) {
  auto r = RosterOf(5);
  auto t = r->GenerateNaryTree(3);
  auto data = t->BinaryMarshaler();
  ASSERT_TRUE(data.has_value()) << data.error().Message();

  Tree got;
  brova::Error err = got.BinaryUnmarshaler(brova::Ed25519Suite().get(), *data);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.ID, t->ID);
  ASSERT_NE(got.Roster, nullptr);
  EXPECT_EQ(got.Roster->ID, r->ID);
  EXPECT_NE(got.Roster, r);  // decoded, not shared
  EXPECT_TRUE(got.Equal(*t));
  EXPECT_TRUE(got.Root->ServerIdentity->Equal(*r->List[0]));

  // Failures leave the receiving tree as it was.
  Tree keep = *t;
  err = keep.BinaryUnmarshaler(brova::Ed25519Suite().get(), brova::Bytes{9, 9});
  EXPECT_EQ(err.Message(), "Didn't find TBMstruct");
  auto tm_bytes = t->Marshal();
  // A well-formed envelope of the wrong type gets the same message as the stray bytes above:
  // Marshal writes the tree without its roster, while this call expects both together.
  err = keep.BinaryUnmarshaler(brova::Ed25519Suite().get(), *tm_bytes);
  EXPECT_EQ(err.Message(), "Didn't find TBMstruct");
  EXPECT_EQ(keep.ID, t->ID);
  EXPECT_EQ(keep.Roster, r);

  brova::TbmStruct tbm;
  // The tree bytes name the first roster but travel with another one, so the envelope decodes and
  // the failure comes later, from MakeTree. The message shows each layer's prefix in front of the
  // cause.
  tbm.T = *tm_bytes;
  tbm.Ro = RosterOf(5);
  auto mismatched = brova::network::Marshal(tbm);
  ASSERT_TRUE(mismatched.has_value());
  err = keep.BinaryUnmarshaler(brova::Ed25519Suite().get(), *mismatched);
  EXPECT_EQ(err.Message(), "making tree marshal: making tree: Not correct Roster-Id");
  EXPECT_EQ(keep.Roster, r);
}

// Field numbers 1 to 5 in declaration order, as protoc reads them.
TEST(TreeTest, TreeMarshalWireFields) {
  auto r = RosterOf(2);
  auto t = r->GenerateBinaryTree();
  auto data = t->Marshal();
  ASSERT_TRUE(data.has_value());
  ASSERT_GT(data->size(), 16u);
  const testutil::Tool protoc = testutil::FindTool("protoc");
  VIMO_REQUIRE_TOOL(protoc);
  // The first 16 bytes of the envelope stand before the protobuf record and would confuse protoc.
  // The size check above keeps the offset within the data.
  const std::string out = protoc.Output("--decode_raw", std::string(data->begin() + 16, data->end()));
  // Top record: four IDs, then the root's record under 5, whose child is again under 5.
  for (const char* field : {"1: \"", "2: \"", "3: \"", "4: \"", "5 {"}) {
    EXPECT_NE(out.find(field), std::string::npos) << field << " in\n" << out;
  }
  EXPECT_LT(out.find("1: \""), out.find("5 {"));
  // A second match after the first proves the nesting: the root's record sits in the top record
  // and the child's record in the root's.
  EXPECT_NE(out.find("5 {", out.find("5 {") + 1), std::string::npos) << out;
}

TEST(TreeTest, EqualityReportsWhatDiffers) {
  auto r = RosterOf(4);
  auto a = r->GenerateBinaryTree();
  auto b = r->GenerateStar();
  Capture capture(4);
  EXPECT_FALSE(a->Equal(*b));
  EXPECT_EQ(capture.At(), std::vector<std::string>{"Ids of trees don't match"});

  // Same IDs, a different shape underneath.
  Tree forged = *b;
  // With equal tree IDs the comparison goes on to the nodes. Both roots stand for member 0 and
  // share an ID, so the first difference is the number of children, 2 against 3.
  forged.ID = a->ID;
  EXPECT_FALSE(a->Equal(forged));
  auto lines = capture.At();
  // The capture keeps earlier lines: index 0 is still the message about the tree IDs, and the new
  // one follows it.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "TreeNode: number of children are not equal");

  auto x = brova::NewTreeNode(0, r->List[0]);
  auto y = brova::NewTreeNode(1, r->List[1]);
  EXPECT_FALSE(x->Equal(*y));
  EXPECT_EQ(capture.At().back(), "TreeNode: ids are not equal");
}

TEST(TreeTest, IsNaryLogsTheOffendingNode) {
  auto t = RosterOf(4)->GenerateBinaryTree();  // root 2 children, member 1 has one
  Capture capture(3);
  EXPECT_FALSE(t->IsBinary(*t->Root));
  auto lines = capture.At();
  // Member 1 is the one node with neither zero nor two children, so a single line is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Only 1 children for " + t->Root->Children[0]->ID.String());
  EXPECT_TRUE(t->IsNary(*t->Root->Children[1], 5));  // a leaf
}

TEST(TreeNodeTest, Relations) {
  auto r = RosterOf(7);
  auto t = r->GenerateBinaryTree();
  auto left = t->Root->Children[0];
  EXPECT_TRUE(t->Root->IsRoot());
  EXPECT_FALSE(left->IsRoot());
  EXPECT_EQ(left->Parent(), t->Root);
  // Connected means parent or child: member 1 hangs under 0 and holds 3, while 2 is only its
  // sibling.
  EXPECT_TRUE(left->IsConnectedTo(*r->List[0]));
  EXPECT_TRUE(left->IsConnectedTo(*r->List[3]));
  EXPECT_FALSE(left->IsConnectedTo(*r->List[2]));
  EXPECT_TRUE(left->Children[1]->IsInTree(*t));
  // The other tree has the same seven members, so the ID of this node occurs there as well. The
  // answer therefore depends on which tree the node hangs in, not on its ID.
  EXPECT_FALSE(left->Children[1]->IsInTree(*r->GenerateNaryTreeWithRoot(2, r->List[1])));
  // The node itself is not counted: 6 below the root of a tree of 7, and 2 below member 1.
  EXPECT_EQ(t->Root->SubtreeCount(), 6);
  EXPECT_EQ(left->SubtreeCount(), 2);
  EXPECT_EQ(left->Name(), "tls://10.0.0.2:7770");
  EXPECT_EQ(left->String(), left->ID.String());

  std::vector<std::pair<int, int>> visited;
  left->Visit(5, [&](int depth, TreeNode& n) { visited.emplace_back(depth, n.RosterIndex); });
  // The starting depth belongs to the node on which Visit is called, and each level below adds
  // one, wherever that node stands in its tree.
  EXPECT_EQ(visited, (std::vector<std::pair<int, int>>{{5, 1}, {6, 3}, {6, 4}}));

  // Two nodes for one member share their ID.
  EXPECT_EQ(brova::NewTreeNode(0, r->List[5])->ID, t->Root->Children[1]->Children[0]->ID);

  // A tree that leaves a member out does not use the whole list.
  auto partial = brova::NewTree(r, brova::NewTreeNode(0, r->List[0]));
  // Only one of the seven members has a node here.
  EXPECT_FALSE(partial->UsesList());
}

TEST(TreeTest, Texts) {
  auto r = RosterOf(3);
  auto t = r->GenerateStar();
  EXPECT_EQ(t->String(), "TreeId:" + t->ID.String() + " - RosterId:" + r->ID.String() +
                             " - RootId:" + t->Root->ID.String());
  const auto key = [&](int i) { return r->List[static_cast<size_t>(i)]->Public->String(); };
  // The root's line has no depth; every other line starts with its depth and names its parent by
  // key and address, so both siblings repeat the root's text.
  EXPECT_EQ(t->Dump(), "Tree " + t->ID.String() + " is:" + "\n" + key(0) +
                           "/tls://10.0.0.1:7770 is root" + "\n1 - " + key(1) +
                           "/tls://10.0.0.2:7770 has parent " + key(0) + "/tls://10.0.0.1:7770" +
                           "\n1 - " + key(2) + "/tls://10.0.0.3:7770 has parent " + key(0) +
                           "/tls://10.0.0.1:7770");
  // Prints the identity ID of each member on a line of its own, parent before children, with no
  // sign of the depth.
  EXPECT_EQ(brova::TreeMarshalCopyTree(*t->Root).String(),
            r->List[0]->ID.String() + "\n" + r->List[1]->ID.String() + "\n" +
                r->List[2]->ID.String() + "\n");

  Capture capture(log::kLevelWarn);
  EXPECT_TRUE(t->ID.Equals(t->ID));
  // The comparison still answers correctly but logs one warning per call, and the whole capture is
  // matched so that an extra line would fail the test.
  EXPECT_EQ(capture.At(),
            std::vector<std::string>{"Deprecated: TreeID.Equals will be removed in brova.v2"});
}

}  // namespace
