// Opening, creating and listing the node and edge stores of a bundle. An
// opened Store is a plain value: the store directory and a copy of its
// manifest; it holds no file, mapping or lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/store_kind.h"
#include "storage/store_manifest.h"

namespace tolvane {

struct Store {
  const StoreKind* kind;
  std::string dir;
  StoreManifest manifest;
  ManifestSource source;  // where `manifest` was read from, if from disk
};

// "[A-Za-z_][A-Za-z0-9_-]*" over the whole name; else the kind's
// local-name error with its hint.
Status validate_local_name(const StoreKind& kind, std::string_view name);

// Opens the store `local_name` of `bundle_root` recorded for `iri`; with
// `create`, a store without a manifest is created: the chunks directory,
// then, under the store lock, a fresh manifest unless another creator
// wrote one meanwhile (that store is then opened as found). An existing
// manifest is never rewritten here.
Result<Store> open_store(const StoreKind& kind, const std::string& bundle_root,
                         const std::string& iri, const std::string& local_name, bool create);

// The names of the directories directly inside `dir` (links not followed),
// sorted by their UTF-8 bytes; empty when `dir` is not a directory.
Result<std::vector<std::string>> list_store_names(const std::string& dir);

// The stores of one kind in a bundle.
Result<std::vector<std::string>> list_stores(const StoreKind& kind, const std::string& bundle_root);

// The chunk file of `chunk` inside the store directory. Only relative
// paths without ".." are joined, so a crafted manifest cannot make a read
// leave its store.
Result<std::string> chunk_file_path(const std::string& store_dir, const ChunkRef& chunk);

}  // namespace tolvane
