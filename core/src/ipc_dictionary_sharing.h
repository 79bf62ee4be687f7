// The dictionaries of the batches that one stream reader hands out: each
// checked once, and those that grow by deltas held once for all batches.
//
// Arrow's reader reads a stream in order and gives each batch the
// dictionary as it stands at the batch's place: the same array for every
// batch until a dictionary message changes it, then a new one, the whole
// dictionary so far after a delta. Two costs follow for whoever keeps the
// batches of a stream that grows a dictionary by K deltas, and checks each
// batch in full: K dictionaries held at once, and each batch's dictionary
// checked again with it, both growing with the square of the stream.
//
// So each dictionary array is checked once, when a batch first brings it,
// by the entries it adds to the one before it (check_dictionary), and each
// batch is checked with its dictionaries stood in for by arrays that hold
// only their lengths; should any step fail, the batch is checked as it is,
// so that every verdict and its words are Arrow's own. Then each
// batch gets, in place of every dictionary, one with the same entries bit
// for bit from a GrowingDictionary, where the batches whose dictionaries
// extend one another share one copy; a caller that keeps the batches moves
// them onto each larger copy as it is made, so that only one is held.
// Nothing here reads the stream: what the batches hold is only what
// Arrow's reader made of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/result.h>
#include <arrow/status.h>

#include "growing_dictionary.h"

namespace tolvane {

class StreamDictionaries {
 public:
  using FullValidation = arrow::Status (*)(const arrow::RecordBatch&);

  // What `validate_full` says of `batch`, the reader's next batch, with the
  // dictionaries it shares with the batches before it checked only then.
  arrow::Status validate(const arrow::RecordBatch& batch, FullValidation validate_full);

  // `batch`, validated, with each dictionary replaced by one holding the
  // same entries that it shares with the batches before it where they
  // extend one another. Copies are checked against the memory the process
  // can have, counting `held_elsewhere` beside them.
  arrow::Result<std::shared_ptr<arrow::RecordBatch>> share(
      const std::shared_ptr<arrow::RecordBatch>& batch, uint64_t held_elsewhere);

  // True when batches handed out before hold copies that share() has
  // since outgrown (see GrowingDictionary): rebase() moves them on.
  bool outgrown() const;

  // Points the dictionaries of `batches`, batches that share() handed out
  // or made from them without changing their dictionaries, at the copies in
  // use, so that the outgrown ones are freed.
  void rebase(std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

  // The bytes of the copies in use.
  uint64_t held_bytes() const;

 private:
  // One dictionary-encoded array of the schema, in the order
  // dictionaries_of finds them.
  // The dictionaries Arrow handed out are named by weak references: they
  // tell the same array from a later one at its address, and leave Arrow's
  // reader free to release it as soon as it moves on.
  struct Site {
    std::weak_ptr<arrow::ArrayData> checked;  // the last dictionary found valid
    // Entries known valid, held: those of `checked`, in `checked` itself or
    // in what share() replaced it with. A later dictionary that begins
    // with them is checked by its new entries alone.
    std::shared_ptr<arrow::ArrayData> known;
    // Whether `checked` began with the entries of the `known` before it,
    // and which that was.
    bool extends = false;
    std::weak_ptr<arrow::ArrayData> extended;
    std::weak_ptr<arrow::ArrayData> shared_from;  // the last dictionary replaced
    std::shared_ptr<arrow::ArrayData> shared;     // what replaced it
    GrowingDictionary growing;
  };

  std::vector<Site> sites_;
};

}  // namespace tolvane
