// The path index of the asset table: SipHash-1-3 (128-bit output) and a hash-and-displace perfect hash.
// Header-only and shared by the generator and the runtime lookup, so the two can never disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drawlark::phf {

struct Hash128 {
  std::uint64_t lo;  // the first eight bytes of the output
  std::uint64_t hi;
};

// SipHash-c-d with the 128-bit output. The index uses c = 1, d = 3; other round counts exist for tests.
template <int C, int D>
constexpr Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL ^ 0xee;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };

  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= byte(i + b) << (8 * b);
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= byte(i) << (8 * (i - whole));
  compress(last);

  v2 ^= 0xee;
  for (int i = 0; i < D; ++i) round();
  const std::uint64_t lo = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int i = 0; i < D; ++i) round();
  const std::uint64_t hi = v0 ^ v1 ^ v2 ^ v3;
  return {lo, hi};
}

// The three numbers the index takes from a path's hash.
struct PathHash {
  std::uint32_t g;  // picks the displacement pair
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr PathHash hash_path(std::uint64_t key, std::string_view path) {
  const Hash128 h = siphash128<1, 3>(0, key, path);
  return {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo), static_cast<std::uint32_t>(h.hi)};
}

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// One displacement pair per five paths, rounded up.
constexpr std::size_t pair_count(std::size_t paths) { return (paths + 4) / 5; }

constexpr std::size_t slot_of(const PathHash& h, Displacement d, std::size_t entries) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32
  return mixed % entries;
}

// The slot a path lands on; the caller still compares the path stored there.
constexpr std::size_t slot_for(std::uint64_t key, const Displacement* pairs, std::size_t pairs_size,
                               std::size_t entries, std::string_view path) {
  const PathHash h = hash_path(key, path);
  return slot_of(h, pairs[h.g % pairs_size], entries);
}

struct Index {
  std::uint64_t key = 0;
  std::vector<Displacement> pairs;
  std::vector<std::size_t> slot_of_path;  // for each input path, its slot (a permutation of 0..n-1)
};

// Displacements for one hash key, or nothing when some bucket cannot be placed.
inline std::optional<Index> try_key(std::uint64_t key, const std::vector<std::string_view>& paths) {
  const std::size_t n = paths.size();
  const std::size_t buckets = pair_count(n);
  std::vector<PathHash> hashes(n);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = hash_path(key, paths[i]);
    members[hashes[i].g % buckets].push_back(i);
  }
  // Largest buckets first, while most slots are still free.
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  Index index{key, std::vector<Displacement>(buckets, Displacement{0, 0}), std::vector<std::size_t>(n)};
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> trial;
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        trial.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::size_t s = slot_of(hashes[i], {d1, d2}, n);
          if (taken[s] || std::find(trial.begin(), trial.end(), s) != trial.end()) {
            ok = false;
            break;
          }
          trial.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < trial.size(); ++k) {
          taken[trial[k]] = true;
          index.slot_of_path[members[b][k]] = trial[k];
        }
        index.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return index;
}

// Tries hash keys from a fixed sequence, so the same paths always give the same index.
inline std::optional<Index> build(const std::vector<std::string_view>& paths, int max_keys = 1000) {
  std::uint64_t state = 0x6472617766726b31ULL;
  for (int attempt = 0; attempt < max_keys; ++attempt) {
    // splitmix64
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    if (auto index = try_key(z, paths)) return index;
  }
  return std::nullopt;
}

}  // namespace drawlark::phf
