/*
 * Exercises the view over a live map. Compile-time checks pin the types that at, get, dereference
 * and arrow hand out to pointers to const items. The single test then builds one view over an
 * empty map and keeps using it while the map is filled, an item is changed and a key is erased.
 */
#include "zolvaserver/raid/const_map_view.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace zolva {
namespace {

struct Item {
  int value = 0;
  void bump() { ++value; }
};

using View = ConstMapView<std::string, Item>;

// Nothing a view hands out lets a reader change an object.
static_assert(std::is_same_v<decltype(std::declval<View>().at("")), std::shared_ptr<const Item>>);
static_assert(std::is_same_v<decltype(std::declval<View>().get("")), std::shared_ptr<const Item>>);
static_assert(
    std::is_same_v<decltype((*std::declval<View>().begin()).second), std::shared_ptr<const Item>>);
// The arrow goes through the iterator's proxy, so its type is checked apart from the dereference
// above.
static_assert(
    std::is_same_v<decltype(std::declval<View>().find("")->second), std::shared_ptr<const Item>>);

TEST(ConstMapViewTest, LooksUpAndIteratesTheMapAsItStandsAndSharesItsObjects) {
  std::map<std::string, std::shared_ptr<Item>> map;
  // The view keeps a pointer to the map, so the entries added below show without making a new
  // view.
  const View view(map);
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(view.begin(), view.end());
  EXPECT_EQ(view.get("a"), nullptr);
  EXPECT_THROW(view.at("a"), std::out_of_range);

  auto a = std::make_shared<Item>(Item{1});
  map["b"] = std::make_shared<Item>(Item{2});
  map["a"] = a;
  // count and contains look at the key alone, so "c" is present although get returns null for it,
  // just as it does for a missing key.
  map["c"] = nullptr;  // a key without an object
  EXPECT_EQ(view.size(), 3u);
  EXPECT_FALSE(view.empty());
  EXPECT_EQ(view.count("a"), 1u);
  EXPECT_TRUE(view.contains("c"));
  EXPECT_FALSE(view.contains("d"));
  EXPECT_EQ(view.find("d"), view.end());
  EXPECT_EQ(view.get("c"), nullptr);

  // The same objects, not copies: a change made through the map shows through the view.
  EXPECT_EQ(view.at("a").get(), a.get());
  a->bump();
  EXPECT_EQ(view.get("a")->value, 2);
  auto it = view.find("b");
  ASSERT_NE(it, view.end());
  EXPECT_EQ(it->first, "b");
  EXPECT_EQ(it->second->value, 2);

  // Key order, as the map's.
  std::vector<std::string> keys;
  for (const auto& [key, item] : view) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> again;
  // The loop above uses prefix increment; this one covers the postfix form and an explicit
  // dereference.
  for (auto i = view.begin(); i != view.end(); i++) again.push_back((*i).first);
  EXPECT_EQ(again, keys);

  map.erase("a");
  EXPECT_EQ(view.size(), 2u);
  EXPECT_EQ(view.begin()->first, "b");
}

}  // namespace
}  // namespace zolva
