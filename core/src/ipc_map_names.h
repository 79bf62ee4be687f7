// The Arrow reader names the children of every map it reads "entries",
// "key" and "value", whatever names the stream records. A store is defined
// by what its streams say, and the names of a map's children take part in
// its drift check, so a schema read from a stream gets the recorded names
// back.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

namespace tolvane {

// `schema`, as the Arrow reader read it from `stream`, with the names of
// its maps' children as the stream's schema message records them. Returns
// `schema` itself when it holds no map, when the names agree, or when the
// schema message cannot be walked (the reader has read it, so that does
// not happen). Maps held inside extension types keep the reader's names.
std::shared_ptr<arrow::Schema> with_recorded_map_names(std::shared_ptr<arrow::Schema> schema,
                                                       const std::shared_ptr<arrow::Buffer>& stream);

}  // namespace tolvane
