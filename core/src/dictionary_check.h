// The full validation of a dictionary that extends one already validated.
//
// After a delta, Arrow's reader hands out the whole dictionary anew: the
// entries validated before, then the new ones. Validating it whole again
// costs the whole dictionary at every delta. When it begins, bit for bit,
// with a dictionary that passed validation, only three things are left to
// know: that its buffers are as large as its length asks (Arrow's cheap
// structural check), that its entries after those are valid (Arrow's full
// check of that slice), and that the null count it declares is its
// bitmap's. Arrow's full validation of a flat array checks nothing else:
// its offsets, its UTF-8 and its values are checked entry by entry, and
// the entries it begins with are those that passed already.
#pragma once

#include <arrow/array/data.h>

namespace tolvane {

struct DictionaryCheck {
  bool valid = false;
  // True when the dictionary begins, bit for bit, with the known one.
  bool extends_known = false;
};

// Whether `dictionary` passes Arrow's full validation, and whether it
// begins with `known` (a dictionary that passed it, or null). Only plain
// flat layouts (flat_layout.h, not extension types) are checked by the
// entries they add; any other dictionary, or one that does not begin with
// `known`, is validated whole.
DictionaryCheck check_dictionary(const arrow::ArrayData& dictionary,
                                 const arrow::ArrayData* known);

}  // namespace tolvane
