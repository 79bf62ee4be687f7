// The fast road through a store manifest. A store that has taken many
// appends has a manifest of many chunk entries, and every append reads it
// and writes it back whole. When the text is exactly what this engine
// writes, reading it needs no general JSON parse, and the next manifest is
// the same text with the counter changed and the new chunk entries added,
// so it needs no rendering of the entries already there.
//
// Everything here is an optimisation with an exact contract: a text that
// `scan_pretty_manifest` accepts is one that `render_store_manifest` would
// write for the manifest it returns (and that the general reader reads to
// the same manifest), and `render_manifest_after_append` returns exactly
// `render_store_manifest` of its argument whenever that argument keeps the
// chunk entries read from the old text. Any other text goes the general
// way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store_kind.h"
#include "storage/store_manifest.h"

namespace tolvane {

// The manifest held by `text` when `text` is in this engine's pretty form
// with strings that need no escapes but \" and \\; otherwise none, and the
// caller reads the text with the general reader. `text` must be valid
// UTF-8. With `where`, records the places of the text (not the text).
std::optional<StoreManifest> scan_pretty_manifest(const StoreKind& kind, std::string_view text,
                                                  PrettyManifestText* where);

// The pretty text of `manifest`, built from `before` (the text it was read
// from) when `manifest` is that manifest with chunks appended and its
// counter changed; else rendered whole.
//
// What is checked: the text up to the counter, the counter and the entries
// past `before->chunk_count`. What is not: the first `before->chunk_count`
// entries of `manifest`, which are taken to be those of `before` and are
// copied from its text unread. Checking them would cost a rendering of
// every entry, the work this function exists to save, and appends only
// ever add entries. A caller that changes an existing entry must not pass
// `before`.
std::string render_manifest_after_append(const StoreKind& kind, const StoreManifest& manifest,
                                         const PrettyManifestText* before);

}  // namespace tolvane
