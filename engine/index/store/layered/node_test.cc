#include "engine/index/store/layered/node.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::index::store::layered::internal {
namespace {

using Keys = std::vector<std::string>;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// `n` keys `base` + 4 big-endian bytes of i * step, then `tail`.
Keys Counted(const std::string& base, int n, uint32_t step,
             const std::string& tail = "") {
  Keys keys;
  for (int i = 0; i < n; ++i) {
    const uint32_t v = static_cast<uint32_t>(i) * step;
    keys.push_back(
        base +
        Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
               static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)}) +
        tail);
  }
  return keys;
}

// Keys to look for around a sorted set: each key, the keys just below and
// above it, its proper prefixes, and each of its first bytes moved one step
// either way (which leaves a prefix the node shares at every position).
Keys Probes(const Keys& keys) {
  Keys probes = {"", std::string(40, '\xff'), std::string(1, '\0')};
  for (const std::string& k : keys) {
    probes.push_back(k);
    probes.push_back(k + '\0');
    probes.push_back(k + "\xff\xff\xff\xff\xff");
    for (size_t len = 0; len < k.size() && len < 40; ++len) {
      probes.push_back(k.substr(0, len));
      for (int d : {-1, 1}) {
        std::string moved = k.substr(0, len + 1);
        const int b = static_cast<unsigned char>(moved[len]) + d;
        if (b < 0 || b > 255) continue;
        moved[len] = static_cast<char>(b);
        probes.push_back(moved);
        probes.push_back(moved + k.substr(len + 1));
      }
    }
  }
  return probes;
}

// A leaf holding `keys` (sorted, distinct, all beginning with `prefix`),
// with `prefix` stripped. The leaf's first item is written as the format
// says; the others are inserted through LeafInsertAt in a scrambled order.
// Keys whose item is too large for a leaf become blobs.
Leaf* MakeLeaf(const std::string& prefix, const Keys& keys) {
  Leaf* l = new Leaf;
  const std::string& first = keys[0];
  const std::string suffix = first.substr(prefix.size());
  std::memcpy(l->prefix, prefix.data(), prefix.size());
  l->prefix_len = static_cast<uint8_t>(prefix.size());
  Store16(l->data, static_cast<uint16_t>(suffix.size()));
  Store16(l->data + 2, 1);
  std::memcpy(l->data + 4, suffix.data(), suffix.size());
  l->data[4 + suffix.size()] = 'v';
  l->slots[0] = 0;
  l->hints[0] = HintOf(suffix, 0);
  l->count = 1;
  l->used = static_cast<uint16_t>(5 + suffix.size());
  std::vector<size_t> order(keys.size() - 1);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  Keys in = {first};
  for (size_t i : order) {
    const std::string& k = keys[i];
    const int pos = static_cast<int>(std::lower_bound(in.begin(), in.end(), k) -
                                     in.begin());
    const std::string value = k.size() > 200 ? std::string(900, 'b') : "v";
    EXPECT_TRUE(LeafInsertAt(l, pos, k, value)) << "no room for key " << i;
    in.insert(in.begin() + pos, k);
  }
  EXPECT_EQ(l->prefix_len, prefix.size()) << "a key left the prefix";
  return l;
}

// Within one leaf, LeafLowerBound answers what a sorted array answers for
// any key: at the prefix every key shares (keys below, inside and above it,
// and shorter than it), among keys whose 4-byte hints are equal (zero
// padding and zero bytes alike, all ones), over whole blocks of hints and
// a full leaf, and for keys kept out of line; and again once items are
// erased and the prefix is cut short.
TEST(NodeTest, LeafLowerBoundMatchesASortedArray) {
  const std::string cap(kHintPrefixMax, 'p');
  struct Case {
    const char* name;
    std::string prefix;
    Keys keys;  // all beginning with prefix
  };
  const Case cases[] = {
      {"one key", "", {"k"}},
      {"one key equal to the prefix", "key", {"key"}},
      {"keys that extend one another with zero bytes",
       "",
       {"a", Bytes({'a', 0}), Bytes({'a', 0, 0}), Bytes({'a', 0, 0, 0}),
        Bytes({'a', 0, 0, 0, 0}), Bytes({'a', 0, 0, 0, 0, 0}),
        Bytes({'a', 0, 1}), Bytes({'a', 1})}},
      {"the prefix itself among keys of equal hints",
       "ab",
       {"ab", Bytes({'a', 'b', 0}), Bytes({'a', 'b', 0, 0, 0, 0, 7}), "abc"}},
      {"hints of all ones",
       "",
       {Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF}), Bytes({0xFF, 0xFF, 0xFF, 0xFF}),
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0}),
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"two keys of one hint", "t", {"t0000a", "t0000b", "t0001"}},
      {"fifteen keys, within one block of hints", "", Counted("", 15, 977)},
      {"seventeen keys, just past one block", "", Counted("", 17, 977)},
      {"a full leaf of distinct hints", "",
       Counted("", kLeafSlots, 0x01000193)},
      {"a full leaf of one hint", "q", Counted("qsame", kLeafSlots, 1)},
      {"a prefix at the cap", cap, Counted(cap, 40, 0x00FF00FF, "z")},
      {"out-of-line keys past the prefix",
       "big",
       {"big", "big" + std::string(300, 'a'), "big" + std::string(300, 'b'),
        "big" + std::string(301, 'b'), "bigc"}},
  };
  // Checks slots and searches of `l` against `keys`, probing around
  // `around` (a superset of `keys`).
  auto expect_search = [](const Leaf* l, const Keys& keys, const Keys& around) {
    ASSERT_EQ(l->count, keys.size());
    char buf[kHintPrefixMax + kLeafInlineMax];
    for (int i = 0; i < l->count; ++i) {
      ASSERT_EQ(LeafKeyInto(l, i, buf), keys[i]) << "slot " << i;
    }
    for (const std::string& probe : Probes(around)) {
      const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
      bool found;
      ASSERT_EQ(LeafLowerBound(l, probe, &found), it - keys.begin())
          << "probe of " << probe.size() << " bytes";
      ASSERT_EQ(found, it != keys.end() && *it == probe);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::is_sorted(c.keys.begin(), c.keys.end()));
    Leaf* l = MakeLeaf(c.prefix, c.keys);
    expect_search(l, c.keys, c.keys);
    // Erase every other item, then insert the empty key, which (when the
    // leaf has a prefix) cuts the prefix to nothing: the hints past the
    // count are then stale, some of them taken past the longer prefix, and
    // searches must still ignore them.
    Keys rest;
    for (int i = l->count - 1; i >= 0; --i) {
      if (i % 2 == 1) {
        LeafEraseAt(l, i);
      } else {
        rest.insert(rest.begin(), c.keys[i]);
      }
    }
    if (rest[0] != "") {
      ASSERT_TRUE(LeafInsertAt(l, 0, "", "e"));
      rest.insert(rest.begin(), "");
    }
    {
      SCOPED_TRACE("after erasures");
      expect_search(l, rest, c.keys);
    }
    Unref(l);
  }
}

// Within one inner node, ChildIndex answers how many separators are <= the
// key, as a sorted array does, whatever prefix and hints the separators
// leave the node with: one separator, a full node, separators that extend
// one another, all-ones hints, a prefix at the cap (with distinct hints, or
// one hint after it) and separators kept out of line. The separators are
// inserted in a scrambled order.
TEST(NodeTest, ChildIndexMatchesASortedArray) {
  const std::string cap(kHintPrefixMax, 's');
  const std::string longp(kHintPrefixMax + 4, 's');
  struct Case {
    const char* name;
    Keys seps;
  };
  const Case cases[] = {
      {"one separator", {"m"}},
      {"separators that extend one another with zero bytes",
       {"a", Bytes({'a', 0}), Bytes({'a', 0, 0, 0, 0}),
        Bytes({'a', 0, 0, 0, 0, 0}), Bytes({'a', 1})}},
      {"hints of all ones",
       {"a", Bytes({'a', 0xFF, 0xFF, 0xFF, 0xFF}),
        Bytes({'a', 0xFF, 0xFF, 0xFF, 0xFF, 0}),
        Bytes({'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"a full node", Counted("", kInnerChildren - 1, 0x01000193)},
      {"a full node sharing a prefix",
       Counted("pre", kInnerChildren - 1, 0x01000193)},
      {"a prefix at the cap", Counted(cap, 20, 0x00FF00FF)},
      {"one hint past a prefix cut at the cap", Counted(longp, 24, 1)},
      {"out-of-line separators",
       {"x", "x" + std::string(kInnerInlineMax, 'a'),
        "x" + std::string(kInnerInlineMax + 1, 'a'),
        "x" + std::string(kInnerInlineMax + 1, 'b'), "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::is_sorted(c.seps.begin(), c.seps.end()));
    Inner* n = new Inner;
    n->count = 1;
    n->children[0] = new Leaf;
    std::vector<size_t> order(c.seps.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    Keys in;
    for (size_t i : order) {
      const std::string& sep = c.seps[i];
      const int idx = static_cast<int>(
          std::lower_bound(in.begin(), in.end(), sep) - in.begin());
      ASSERT_TRUE(InnerInsertAt(n, idx, sep, new Leaf)) << "separator " << i;
      in.insert(in.begin() + idx, sep);
    }
    for (int i = 0; i + 1 < n->count; ++i) {
      ASSERT_EQ(InnerSep(n, i), c.seps[i]) << "separator " << i;
    }
    for (const std::string& probe : Probes(c.seps)) {
      const auto it = std::upper_bound(c.seps.begin(), c.seps.end(), probe);
      ASSERT_EQ(ChildIndex(n, probe), it - c.seps.begin())
          << "probe of " << probe.size() << " bytes";
    }
    Unref(n);
  }
}

}  // namespace
}  // namespace trovix::index::store::layered::internal
