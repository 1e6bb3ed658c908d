/*
 * These tests pin the exact results of three text rules: reading an object id from hex,
 * lower-casing Unicode, and ordering the nodes of the vault tree. The hex table holds values and
 * error texts in one column, so that one comparison covers success and failure. The ordering
 * builds on the lower-casing: names are compared in lower case and byte by byte, with folders
 * ahead of files and the id deciding between equal names.
 */
#include "vault_ops/object_id_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode_case.hpp"
#include "vault_ops/vault_tree.hpp"

namespace qs {
namespace {

TEST(ParseHexU64Named, TableOfInputs) {
  struct Row {
    std::string text;
    std::string answer;  // the value in decimal, or the error text
  };
  // Outer white space goes first, Unicode spaces included, so the error for " 12 34 " quotes 12
  // 34. Then one lower-case 0x is dropped and one plus sign may follow, which is why 0x+ff reads
  // as 255 while 0XAB and 0x0x1 stop at the x. Overflow depends on the value and not on the
  // length: leading zeros are free.
  const std::vector<Row> rows = {
      {" 0x00ff", "255"},
      {"+ff", "255"},
      {"0x+ff", "255"},
      {"FF", "255"},
      {"0x00000000000000000ff", "255"},  // 19 digits after the prefix
      {"\u00a0ffffffffffffffff\u2003", "18446744073709551615"},
      {"0XAB", "invalid f '0XAB': invalid digit found in string"},
      {"0x", "invalid f '0x': cannot parse integer from empty string"},
      {"   ", "f: empty hex string"},
      {"", "f: empty hex string"},
      {"10000000000000000", "invalid f '10000000000000000': number too large to fit in target type"},
      {"-1", "invalid f '-1': invalid digit found in string"},
      {"+", "invalid f '+': invalid digit found in string"},
      {"0x0x1", "invalid f '0x0x1': invalid digit found in string"},
      {" 12 34 ", "invalid f '12 34': invalid digit found in string"},
  };
  for (const auto& row : rows) {
    auto v = parse_hex_u64_named(row.text, "f");
    EXPECT_EQ(v ? std::to_string(*v) : v.error(), row.answer) << "'" << row.text << "'";
  }
}

TEST(UnicodeLower, FullMappingsAndAscii) {
  EXPECT_EQ(unicode_lower("Banana Split"), "banana split");
  EXPECT_EQ(unicode_lower("\u00c9clair"), "\u00e9clair");
  // Final sigma takes its own form; a dotted capital I becomes two characters.
  EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode_lower(""), "");
}

TreeNode entry(std::uint8_t type, std::string text, std::uint64_t id) {
  TreeNode t;
  t.text = std::move(text);
  // The id is padded in decimal to 16 characters, so that comparing texts orders like comparing
  // numbers. The padding length is unsigned: an id of more than 16 decimal digits would wrap it.
  t.id = "v0000000000000001-o" + std::string(16 - std::to_string(id).size(), '0') + std::to_string(id);
  t.data.object_type = type;
  return t;
}

TEST(TreeNodeOrder, FoldersFirstThenLowerCaseNamesThenIds) {
  // BANANA, Banana and banana are equal once lower-cased, so their ids 0, 2 and 3 settle the
  // order.
  std::vector<TreeNode> nodes = {
      entry(kObjectTypeFile, "cherry", 1),    entry(kObjectTypeFile, "Banana", 2),
      entry(kObjectTypeFile, "banana", 3),    entry(kObjectTypeFile, "apple", 4),
      entry(kObjectTypeFolder, "zeta", 5),    entry(kObjectTypeFile, "\u00c9clair", 6),
      entry(kObjectTypeFile, "Eclair", 7),    entry(kObjectTypeFolder, "Alpha", 8),
      entry(kObjectTypeFile, "apple pie", 9), entry(kObjectTypeFile, "BANANA", 0),
  };
  sort_tree_nodes(nodes);
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.text);
  // "éclair" sorts after every ASCII name: its first byte is 0xC3.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "apple", "apple pie", "BANANA", "Banana", "banana",
                                             "cherry", "Eclair", "\u00c9clair"}));
  EXPECT_TRUE(tree_node_order(nodes[0], nodes[2]));
  EXPECT_FALSE(tree_node_order(nodes[2], nodes[0]));
  // A node does not come before itself, as a strict weak ordering demands.
  EXPECT_FALSE(tree_node_order(nodes[2], nodes[2]));
}

}  // namespace
}  // namespace qs
