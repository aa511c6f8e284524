/*
 * Builds perfect-hash layouts and provides the hash and slot functions that look-ups share with
 * the builder. phf_build derives one key per attempt and asks try_layout to place every key set
 * under it; try_layout groups keys into buckets and searches a displacement pair for each bucket
 * that sends its keys to free slots. The table has exactly as many slots as keys, so a finished
 * layout leaves none empty.
 */
#include "src/config/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace config {
namespace {

constexpr std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Average number of keys per displacement pair.
constexpr std::size_t kKeysPerBucket = 5;
constexpr int kMaxKeyTries = 64;

// Returns false when some bucket fits under no pair. The layout is then only partly filled and
// must be thrown away, as phf_build does.
bool try_layout(const std::vector<std::string_view>& keys, std::uint64_t key, PhfLayout& out) {
  const std::size_t n = keys.size();
  out.slot_of.assign(n, 0);
  out.displacements.clear();
  if (n == 0) return true;
  // Rounds up, so 500 keys give 100 buckets, 6 give 2 and a single key still gives 1.
  const std::size_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<PhfHashes> hashes(n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = phf_hash(keys[i], key);
    // phf_slot picks the pair with the same g modulo the pair count. The number of displacements
    // must stay equal to the number of buckets, or look-ups would read another bucket's pair.
    members[hashes[i].g % buckets].push_back(i);
  }
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets first; ties in bucket order, so a build is reproducible.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].size() != members[b].size() ? members[a].size() > members[b].size() : a < b;
  });
  out.displacements.assign(buckets, {});
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> trial;
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        PhfDisplacement d{d1, d2};
        trial.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          std::size_t slot = phf_slot(hashes[i], {&d, 1}, n);
          // A slot can clash with an earlier bucket or with another key of this same bucket; taken
          // does not yet know about the latter.
          if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
            ok = false;
            break;
          }
          trial.push_back(slot);
        }
        if (!ok) continue;
        // Slots are marked only once the whole bucket fits, so a failed pair leaves nothing to
        // undo.
        out.displacements[b] = d;
        for (std::size_t k = 0; k < members[b].size(); ++k) {
          taken[trial[k]] = true;
          out.slot_of[members[b][k]] = trial[k];
        }
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

PhfHashes phf_hash(std::string_view text, std::uint64_t key) {
  // FNV-1a over the bytes, seeded with the key, then two rounds of a strong finaliser.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= static_cast<std::uint64_t>(text.size()) * 0x9e3779b97f4a7c15ULL;
  std::uint64_t a = splitmix64(h);
  std::uint64_t b = splitmix64(a ^ key);
  return PhfHashes{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                   static_cast<std::uint32_t>(b >> 32)};
}

// The layout search and the look-up both go through this function; changing its arithmetic
// invalidates tables that were laid out before.
std::size_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> displacements, std::size_t slots) {
  const PhfDisplacement& d = displacements[h.g % displacements.size()];
  std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32
  return mixed % slots;
}

base::Result<PhfBuild> phf_build(const std::vector<std::vector<std::string_view>>& key_sets,
                                 std::uint64_t first_key) {
  for (const auto& keys : key_sets) {
    // Equal keys share a slot under every hash key, so no attempt could succeed; they are refused
    // before the search starts.
    std::set<std::string_view> seen(keys.begin(), keys.end());
    if (seen.size() != keys.size()) return base::fail("perfect hash: duplicate key");
  }
  for (int attempt = 0; attempt < kMaxKeyTries; ++attempt) {
    PhfBuild build;
    // The key depends only on first_key and the attempt number, which makes repeated builds
    // identical.
    build.key = splitmix64(first_key + static_cast<std::uint64_t>(attempt));
    bool all = true;
    for (const auto& keys : key_sets) {
      PhfLayout layout;
      if (!try_layout(keys, build.key, layout)) {
        // All sets share one key, so a single failure also discards the layouts already made for
        // the earlier sets.
        all = false;
        break;
      }
      build.layouts.push_back(std::move(layout));
    }
    if (all) return build;
  }
  return base::fail("perfect hash: no hash key found");
}

}  // namespace config
