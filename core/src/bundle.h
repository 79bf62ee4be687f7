// The bundle: the directory that holds one graph database, with its JSON
// MANIFEST and seven required subdirectories. A Bundle is opened afresh by
// every operation that needs one and dropped when that operation returns;
// nothing about a bundle is cached.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tolvane {

// The subdirectories every bundle holds, in the order they are created and
// named in the "missing required directories" message. Only "nodes" and
// "edges" are used (by the stores); the others are reserved.
inline constexpr std::array<const char*, 7> REQUIRED_BUNDLE_DIRS = {
    "dict", "nodes", "edges", "vec", "closure", "wal", "snapshots"};

inline constexpr const char* kBundleExtension = "tlvn";
inline constexpr const char* kManifestFileName = "MANIFEST";

// The bundle root for a caller's path: a final component whose extension
// is exactly "tlvn" is kept; any other extension is replaced by "tlvn" and a
// name without one gets ".tlvn" appended ("g" -> "g.tlvn", "g.db/" ->
// "g.tlvn", ".hidden" -> ".hidden.tlvn"). A path without a final component
// ("", "/", "a/..") comes back unchanged.
std::string normalize_bundle_path(std::string_view path);

// The names of REQUIRED_BUNDLE_DIRS, in table order, that are not
// directories under `root`.
std::vector<std::string> missing_bundle_dirs(const std::string& root);

// `root` with each component appended in order, separated by '/'.
std::string join_components(std::string_view root,
                            std::initializer_list<std::string_view> components);

// One entry of the MANIFEST's `files` list. The engine writes none; entries
// written by others are read and kept.
struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

// The content of a bundle's MANIFEST, fields in the order of the file's keys.
// Written once when a bundle is created and never updated; no field is
// checked on open.
struct Manifest {
  uint32_t format_version = 1;
  std::string created_at;
  uint64_t last_lsn = 0;
  uint64_t checkpoint_lsn = 0;
  std::optional<std::string> current_snapshot;
  std::string catalog_file = "catalog.fb";
  std::vector<ManifestFile> files;
  std::vector<std::string> snapshots;

  // A fresh manifest stamped with the current UTC time.
  static Manifest create_new();

  // Writes the manifest's pretty JSON plus one line feed to `path` by
  // whole-file replacement ("MANIFEST.tmp" beside it). TVN-9000 on failure.
  Status write(const std::string& path) const;

  // Reads and parses a MANIFEST. TVN-9000 with the file service's or the
  // JSON reader's text on failure.
  static Result<Manifest> read(const std::string& path);

  // The pretty JSON text, without the final line feed. `current_snapshot`
  // is left out entirely when absent.
  std::string to_json() const;
  // Parses MANIFEST text by the record reading rules.
  static Result<Manifest> parse(std::string_view text);
};

// The current UTC time as RFC 3339 with whole seconds and "Z":
// YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now_rfc3339();
// `seconds` since the Unix epoch formatted the same way.
std::string format_rfc3339_utc(int64_t seconds);

// An opened bundle: its normalised root and its parsed MANIFEST.
class Bundle {
 public:
  // Opens an existing bundle and creates nothing. Checks, in order: the
  // root is a directory (TVN-9003), its MANIFEST is a regular file
  // (TVN-9004), the required subdirectories exist (TVN-9005), the MANIFEST
  // parses (TVN-9000).
  static Result<Bundle> open(std::string_view path);

  // Creates a bundle, or with `exist_ok` completes and reuses whatever
  // stands at the root: refuses an existing root without `exist_ok`
  // (TVN-9001, with a hint) and a root that is not a directory (TVN-9002),
  // creates the root and the required subdirectories, then writes a fresh
  // MANIFEST when none exists or reads the existing one unchanged. What was
  // created before a failure stays. An empty path fails with TVN-9000 (no
  // such file or directory) and creates nothing. Processes creating one
  // bundle at once take turns under a lock on its root, so each either
  // writes the MANIFEST or reads the one written before; the directories
  // created are synced (best effort) with the ones that hold them.
  static Result<Bundle> create(std::string_view path, bool exist_ok);

  const std::string& root() const { return root_; }
  const Manifest& manifest() const { return manifest_; }
  std::string manifest_path() const;

 private:
  Bundle(std::string root, Manifest manifest)
      : root_(std::move(root)), manifest_(std::move(manifest)) {}

  std::string root_;
  Manifest manifest_;
};

}  // namespace tolvane
