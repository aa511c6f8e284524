#pragma once
// Static perfect-hash maps keyed by text (hash and displace): one keyed hash of the key's bytes
// gives three numbers; the first picks a displacement pair, which with the other two gives the
// only slot that can hold the key. A look-up is one hash and at most one comparison.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

struct PhfDisplacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

PhfHashes phf_hash(std::string_view text, std::uint64_t key);

// The slot of a key in a table of `slots` entries (slots > 0, displacements non-empty).
std::size_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> displacements, std::size_t slots);

// A map over entries that carry a `path` text member, laid out in slot order.
template <class Entry>
struct PhfTable {
  std::uint64_t key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const Entry> entries;

  const Entry* find(std::string_view path) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    const Entry& e = entries[phf_slot(phf_hash(path, key), displacements, entries.size())];
    return e.path == path ? &e : nullptr;
  }
};

// Where each input key goes: `slot_of[i]` is the slot of keys[i].
struct PhfLayout {
  std::vector<PhfDisplacement> displacements;
  std::vector<std::size_t> slot_of;
};

// Lays out several key sets under one shared hash key (tried from `first_key` upward until
// every set fits). Keys within a set must be distinct.
struct PhfBuild {
  std::uint64_t key = 0;
  std::vector<PhfLayout> layouts;
};
base::Result<PhfBuild> phf_build(const std::vector<std::vector<std::string_view>>& key_sets,
                                 std::uint64_t first_key = 0x5461726e77656c6cULL);

}  // namespace config
