/*
 * Tests the perfect-hash builder together with PhfTable::find: three key sets of 500, one and no
 * keys are laid out under one shared key, and the largest is then queried with present and absent
 * paths. A second test covers duplicate keys and repeatable builds.
 */
#include "src/config/perfect_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace config {
namespace {

struct Item {
  std::string_view path;
};

TEST(PerfectHash, EveryKeyFindsItsSlotAndAbsentKeysFindNothing) {
  std::vector<std::string> owned;
  for (int i = 0; i < 500; ++i) owned.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  std::vector<std::string_view> pages = {"/index.html"};
  auto build = phf_build({keys, pages, {}});
  ASSERT_TRUE(build) << build.error().message;
  const PhfLayout& layout = build->layouts[0];
  std::set<std::size_t> slots(layout.slot_of.begin(), layout.slot_of.end());
  EXPECT_EQ(slots.size(), keys.size()) << "one slot per key";
  // At five keys per bucket, rounded up, 500 keys need 100 pairs, one key needs 1 and an empty set
  // has none.
  EXPECT_EQ(layout.displacements.size(), 100u);
  EXPECT_EQ(build->layouts[1].displacements.size(), 1u);
  EXPECT_TRUE(build->layouts[2].displacements.empty());

  std::vector<Item> items(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) items[layout.slot_of[i]] = {keys[i]};
  PhfTable<Item> table{build->key, layout.displacements, items};
  for (std::string_view k : keys) {
    const Item* found = table.find(k);
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(found->path, k);
  }
  // Chunk numbers are multiples of 7919, so chunk-1 was not added; the last two differ from a real
  // key only in case or by a trailing space.
  for (std::string_view absent : {"", "/", "/assets/chunk-1.js", "/ASSETS/chunk-0.js", "/assets/chunk-0.js "}) {
    EXPECT_EQ(table.find(absent), nullptr) << absent;
  }
  // A default table has no entries; find must return before it takes a remainder by zero.
  EXPECT_EQ(PhfTable<Item>{}.find("/index.html"), nullptr);
}

TEST(PerfectHash, RefusesDuplicateKeysAndIsDeterministic) {
  EXPECT_FALSE(phf_build({{"/a", "/a"}}));
  auto a = phf_build({{"/a", "/b", "/c"}});
  auto b = phf_build({{"/a", "/b", "/c"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->layouts[0].slot_of, b->layouts[0].slot_of);
}

}  // namespace
}  // namespace config
