// The walk order of compact graphs: TypesGraph's de-duplication and walk
// over small integer edges, and which graphs of copies walk as their
// sources' graph does.
#include <algorithm>
#include <utility>

#include "velorin/compiler/types/flat_graphs.h"

namespace velorin::compiler::type_inference {

namespace {

// The first `size` elements of `buffer`, grown (never shrunk) to hold them:
// walk scratch is written through pointers, so only its room matters, and
// most walks then need no call to grow anything.
template <class T>
T* room(std::vector<T>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize(size + size / 2 + 16);
  return buffer.data();
}

}  // namespace

uint32_t FlatGraphs::renamed_graph(uint32_t g, const Grouping& grouping) {
  const std::vector<uint32_t>& order = grouping.order;
  const std::vector<uint32_t>& starts = grouping.starts;
  const std::vector<uint32_t>& source_of = grouping.source_of;
  const std::vector<const void*>& renames_of = grouping.renames_of;
  const uint32_t first = source_of[order[starts[g]]];
  if (first == kNone) return kNone;
  const uint32_t h = grouping.graph_of[first];
  const uint32_t rules = starts[g + 1] - starts[g];
  if (starts[h + 1] - starts[h] != rules) return kNone;
  for (uint32_t j = 0; j < rules; ++j)
    if (source_of[order[starts[g] + j]] != order[starts[h] + j]) return kNone;
  // Copies keep the kinds and bounds of their sources' edges and rename
  // their ends: the walk is the same when the renaming is one to one. One
  // set of renames makes the same node of a source node in every copy, so
  // only distinct source nodes made one need looking for.
  const void* const renames = renames_of[order[starts[g]]];
  for (uint32_t j = starts[g]; j < starts[g + 1]; ++j)
    if (renames_of[order[j]] != renames) return kNone;
  if (owner_stamp_.size() < nodes_.size()) {
    owner_stamp_.resize(nodes_.size() + nodes_.size() / 2 + 16, 0);
    owner_of_.resize(owner_stamp_.size());
  }
  const uint32_t epoch = ++owner_epoch_;
  uint32_t* const stamp = owner_stamp_.data();
  uint32_t* const owner = owner_of_.data();
  auto one_to_one = [&](uint32_t source, uint32_t copy) {
    if (stamp[copy] != epoch) {
      stamp[copy] = epoch;
      owner[copy] = source;
      return true;
    }
    return owner[copy] == source;
  };
  const RawEdge* const walked = grouping.walked.data();
  for (uint32_t j = 0; j < rules; ++j) {
    const uint32_t source = order[starts[h] + j];
    const RawEdge* from = walked + grouping.begin(source);
    const RawEdge* const end = walked + grouping.rule_ends[source];
    const RawEdge* to = walked + grouping.begin(order[starts[g] + j]);
    for (; from != end; ++from, ++to)
      if (!one_to_one(from->left, to->left) || !one_to_one(from->right, to->right)) return kNone;
  }
  return h;
}

uint32_t FlatGraphs::keep_distinct(const RawEdge* in, uint32_t size) {
  // One edge per (unordered pair of nodes, bounds, kind), the first met.
  size_t capacity = 16;
  while (capacity < size_t{size} * 2) capacity *= 2;
  key_slots_.assign(capacity, -1);
  const size_t mask = capacity - 1;
  uint32_t* const kept_at = room(kept_, size);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const RawEdge& edge = in[i];
    const uint32_t lo = std::min(edge.left, edge.right);
    const uint32_t hi = std::max(edge.left, edge.right);
    // Only the probe order depends on the hash.
    const size_t hash =
        hash_mix((static_cast<uint64_t>(lo) << 32) | hi,
                 static_cast<uint64_t>(edge.bounds.first) ^ (static_cast<uint64_t>(edge.bounds.second) << 24) ^
                     (static_cast<uint64_t>(edge.kind) << 56));
    size_t slot = hash & mask;
    bool present = false;
    for (; key_slots_[slot] >= 0; slot = (slot + 1) & mask) {
      const RawEdge& other = in[static_cast<uint32_t>(key_slots_[slot])];
      if (other.kind == edge.kind && other.bounds == edge.bounds && std::min(other.left, other.right) == lo &&
          std::max(other.left, other.right) == hi) {
        present = true;
        break;
      }
    }
    if (present) continue;
    key_slots_[slot] = static_cast<int32_t>(i);
    kept_at[kept++] = i;
  }
  return kept;
}

uint32_t FlatGraphs::walk(const RawEdge* in, uint32_t size, bool distinct) {
  if (size == 0) return 0;
  uint32_t kept = size;
  if (distinct) {
    uint32_t* const kept_at = room(kept_, size);
    for (uint32_t i = 0; i < size; ++i) kept_at[i] = i;
  } else {
    kept = keep_distinct(in, size);
  }

  // Local node numbers in order of first connection. Every array below is
  // sized up front (at most two nodes per edge) and written through
  // pointers: walks are many and small, so per-element bookkeeping counts.
  if (stamp_.size() < nodes_.size()) {
    local_of_.resize(2 * nodes_.size());
    stamp_.resize(2 * nodes_.size(), 0);
  }
  const uint32_t epoch = ++epoch_;
  uint32_t* const stamp = stamp_.data();
  uint32_t* const local_of = local_of_.data();
  const uint32_t* const kept_at = kept_.data();
  uint32_t* const ends = room(local_ends_, 2 * static_cast<size_t>(kept));
  uint32_t* const offsets = room(offsets_, 2 * static_cast<size_t>(kept) + 1);
  std::fill_n(offsets, 2 * static_cast<size_t>(kept) + 1, 0);
  uint32_t local_count = 0;
  auto local = [&](uint32_t global) {
    if (stamp[global] != epoch) {
      stamp[global] = epoch;
      local_of[global] = local_count++;
    }
    return local_of[global];
  };
  for (uint32_t k = 0; k < kept; ++k) {
    const RawEdge& edge = in[kept_at[k]];
    const uint32_t l = local(edge.left);
    const uint32_t r = local(edge.right);
    ends[2 * k] = l;
    ends[2 * k + 1] = r;
    ++offsets[l];
    ++offsets[r];
  }
  // Links per node, (neighbour, kept position) in connection order.
  uint32_t total = 0;
  for (uint32_t n = 0; n < local_count; ++n) total += std::exchange(offsets[n], total);
  offsets[local_count] = total;
  uint32_t* const links = room(links_, 2 * static_cast<size_t>(total));
  {
    uint32_t* const fill = room(fill_, local_count);
    std::copy(offsets, offsets + local_count, fill);
    for (uint32_t k = 0; k < kept; ++k) {
      const uint32_t l = ends[2 * k];
      const uint32_t r = ends[2 * k + 1];
      uint32_t at = fill[l]++;
      links[2 * at] = r;
      links[2 * at + 1] = k;
      at = fill[r]++;
      links[2 * at] = l;
      links[2 * at + 1] = k;
    }
  }

  // Node by node, each node's neighbours in order of first appearance, the
  // edges to one neighbour in connection order; each edge once. Every kept
  // edge is met at its left node, so exactly `kept` are emitted.
  uint8_t* const returned = room(returned_, kept);
  std::fill_n(returned, kept, 0);
  uint32_t* const group_of = room(group_of_, local_count);
  std::fill_n(group_of, local_count, kNone);
  uint32_t* const order = room(order_, kept);
  uint32_t emitted = 0;
  std::vector<uint32_t>& grouped = grouped_;
  auto emit = [&](uint32_t k) {
    if (returned[k]) return;
    returned[k] = 1;
    order[emitted++] = kept_at[k];
  };
  for (uint32_t n = 0; n < local_count; ++n) {
    const uint32_t begin = offsets[n];
    const uint32_t end = offsets[n + 1];
    if (end - begin <= 2) {
      // One or two links: grouping by neighbour keeps their order.
      for (uint32_t at = begin; at < end; ++at) emit(links[2 * at + 1]);
      continue;
    }
    neighbours_.clear();
    counts_.clear();
    for (uint32_t at = begin; at < end; ++at) {
      const uint32_t neighbour = links[2 * at];
      if (group_of[neighbour] == kNone) {
        group_of[neighbour] = static_cast<uint32_t>(neighbours_.size());
        neighbours_.push_back(neighbour);
        counts_.push_back(0);
      }
      ++counts_[group_of[neighbour]];
    }
    if (neighbours_.size() == end - begin) {
      // One link per neighbour: connection order is the grouped order.
      for (uint32_t at = begin; at < end; ++at) emit(links[2 * at + 1]);
    } else {
      // Stable bucketing by neighbour group: offsets, then each link into its place.
      uint32_t sum = 0;
      for (uint32_t& count : counts_) sum += std::exchange(count, sum);
      grouped.resize(end - begin);
      for (uint32_t at = begin; at < end; ++at) grouped[counts_[group_of[links[2 * at]]]++] = links[2 * at + 1];
      for (uint32_t k : grouped) emit(k);
    }
    for (uint32_t neighbour : neighbours_) group_of[neighbour] = kNone;
  }
  return kept;
}

}  // namespace velorin::compiler::type_inference
