// Lookups of one vertex's neighbour run: the plain neighbour list, typed
// neighbour rows and deterministic neighbour sampling.
//
// Errors: a vertex or seed of num_vertices or more is TVN-7083 "vertex id
// out of range: {v} (n={num_vertices})". A run the file cannot hold
// (offsets that decrease, or that reach past `neighbors`) is TVN-7081 and
// names the vertex and the file. Neighbour ids are returned as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "graph/csr.h"

namespace tolvane::graph {

// One vertex's run, borrowed from the view's owner (valid while it lives).
struct NeighborRun {
  uint64_t vertex = 0;
  std::span<const uint64_t> neighbors;
  // Absent when the structure has no edge ids.
  std::optional<std::span<const uint64_t>> eids;
};

// The same, owning copies of the run.
struct NeighborList {
  uint64_t vertex = 0;
  std::vector<uint64_t> neighbors;
  std::optional<std::vector<uint64_t>> eids;
};

// One row of a typed lookup; `edge_type` is the label of the `TypedCsr`
// that made it and is valid while that lives.
struct TypedNeighborRow {
  std::string_view edge_type;
  uint64_t dst = 0;
  std::optional<uint64_t> eid;
};

struct NeighborSampleRow {
  uint64_t src = 0;  // the seed
  uint64_t dst = 0;  // the sampled neighbour
  std::optional<uint64_t> eid;
};

Result<NeighborRun> neighbor_run(const CsrView& csr, uint64_t vertex);
Result<NeighborList> neighbors(const CsrView& csr, uint64_t vertex);

// The rows of one vertex's run under a label, one per run position in run
// order, made on demand: nothing is copied. Borrows the label and the
// structure's owner.
class TypedNeighborRows {
 public:
  TypedNeighborRows(std::string_view edge_type, NeighborRun run)
      : edge_type_(edge_type), run_(run) {}

  std::string_view edge_type() const { return edge_type_; }
  size_t size() const { return run_.neighbors.size(); }
  TypedNeighborRow operator[](size_t position) const;

 private:
  std::string_view edge_type_;
  NeighborRun run_;
};

// An adjacency structure with a caller's label for its edges. The file holds
// no edge types: the label is copied into every row and filters nothing.
// Borrows the structure like the view it holds.
class TypedCsr {
 public:
  TypedCsr(std::string edge_type, const CsrView& csr)
      : edge_type_(std::move(edge_type)), csr_(csr) {}

  const std::string& edge_type() const { return edge_type_; }
  const CsrView& csr() const { return csr_; }

  // The rows of `vertex`'s run; they borrow this object's label.
  Result<TypedNeighborRows> neighbor_rows(uint64_t vertex) const;

 private:
  std::string edge_type_;
  CsrView csr_;
};

// For each seed in order (repeats sampled again), with m its run length and
// k = fanout, or m when fanout is absent: with `replace`, k rows taking run
// positions j mod m; without, the first min(k, m) positions. A seed with an
// empty run, or k = 0, gives no rows. The first failing seed fails the whole
// call. A sample too large to hold is TVN-7083 "neighbor sample of {} rows
// is too large".
Result<std::vector<NeighborSampleRow>> neighbor_sample_rows(const CsrView& csr,
                                                            std::span<const uint64_t> seeds,
                                                            std::optional<uint64_t> fanout,
                                                            bool replace);

}  // namespace tolvane::graph
