// The memory Arrow's filter and take build for the rows they gather,
// reckoned from the batch before they run.
//
// A gather copies each kept row's values, and for a list it also builds
// one child index for every element the kept lists cover (4 or 8 bytes,
// in a builder that grows by doubling) before it gathers the child.
// A child without buffers (null, an empty struct) has an element count
// that is only declared: a stream of a few bytes may hold lists of 2^30
// nulls each, which validate and append at once, and whose gather would
// then ask for gigabytes. So the gather is reckoned here, from the offsets
// and sizes the kept rows cover, for the caller to check against what the
// process can have (check_memory_request) before it calls Arrow.
//
// The reckoning is a bound, not a measure: every buffer the gather builds
// is counted as if all were held at once, and a builder that grows is
// counted at what growing may hold (builder_memory.h): a string column's
// value buffer, reserved at the column's mean length for each value and
// doubled from there, at up to three times the bytes kept. It follows
// Arrow's selection kernels per layout: list views and dictionaries share
// their children and dictionary instead of gathering them; a fixed-size
// list of fixed-width values without nulls is copied flat, other
// fixed-size lists gather their child by index; a struct or sparse union
// hands each child the slice at its own rows, other parents the whole
// child, whose mean string length is the one reserved.
//
// Each array is walked once (gather_runs.h): an element that many rows
// gather, as rows of a dense union that point at one element do, is
// counted with the number of times it is gathered. The reckoning's time
// grows with the batch (with a sort of the runs it reads at most), not
// with its rows times the elements they share.
#pragma once

#include <cstdint>
#include <span>

#include <arrow/type_fwd.h>

namespace tolvane {

// The bytes that filtering `batch` by `mask` builds. `mask` has the batch's
// length and no nulls. Saturates at the largest u64.
uint64_t filter_gather_bytes(const arrow::RecordBatch& batch, const arrow::BooleanArray& mask);

// The bytes that taking `rows` of `batch` builds, in the order given (a row
// may repeat). Every row is below the batch's row count. Saturates.
uint64_t take_gather_bytes(const arrow::RecordBatch& batch, std::span<const uint64_t> rows);

}  // namespace tolvane
