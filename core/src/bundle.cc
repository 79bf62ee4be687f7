#include "bundle.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "file_io.h"
#include "json_record.h"
#include "json_writer.h"

namespace tolvane {

namespace {

// The extension of a file name: the text after its last '.', where a '.'
// that begins the name does not count.
std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

EngineError bundle_not_found(std::string_view root) {
  return EngineError(code::kBundleNotFound, "bundle directory not found: " + path_display(root));
}

EngineError bundle_exists(const std::string& root) {
  return EngineError(code::kBundleExists, "bundle already exists: " + path_display(root),
                     "pass exist_ok=True to open or reuse an existing bundle");
}

}  // namespace

std::string normalize_bundle_path(std::string_view path) {
  auto component = final_component(path);
  if (!component) return std::string(path);
  auto [start, end] = *component;
  std::string_view name = path.substr(start, end - start);
  auto extension = name_extension(name);
  if (extension && *extension == kBundleExtension) return std::string(path);
  // Truncate right after the stem: this drops the old extension and any
  // trailing separators or "/." that followed the name.
  size_t stem_end = extension ? end - extension->size() - 1 : end;
  std::string out(path.substr(0, stem_end));
  out += '.';
  out += kBundleExtension;
  return out;
}

std::vector<std::string> missing_bundle_dirs(const std::string& root) {
  std::vector<std::string> missing;
  for (const char* name : REQUIRED_BUNDLE_DIRS) {
    if (!is_directory(join_path(root, name))) missing.emplace_back(name);
  }
  return missing;
}

std::string join_components(std::string_view root,
                            std::initializer_list<std::string_view> components) {
  std::string out(root);
  for (std::string_view component : components) out = join_path(out, component);
  return out;
}

std::string format_rfc3339_utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buf, n);
}

std::string utc_now_rfc3339() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  return format_rfc3339_utc(static_cast<int64_t>(now.tv_sec));
}

// ---- Manifest ---------------------------------------------------------

namespace {

using json::FieldKind;
using json::FieldSpec;
using json::RecordSpec;

constexpr FieldSpec kManifestFileFields[] = {
    {"path", FieldKind::kString},
    {"size", FieldKind::kU64},
    {"crc32", FieldKind::kU32},
};
constexpr RecordSpec kManifestFileSpec = {"ManifestFile", kManifestFileFields};

// `current_snapshot` has no default: the map form may leave it out, but the
// positional form must hold it (null is fine), so an array needs at least
// five values.
constexpr FieldSpec kManifestFields[] = {
    {"format_version", FieldKind::kU32},
    {"created_at", FieldKind::kString},
    {"last_lsn", FieldKind::kU64, true},
    {"checkpoint_lsn", FieldKind::kU64, true},
    {"current_snapshot", FieldKind::kOptionalString},
    {"catalog_file", FieldKind::kString, true},
    {"files", FieldKind::kRecordList, true, &kManifestFileSpec},
    {"snapshots", FieldKind::kStringList, true},
};
constexpr RecordSpec kManifestSpec = {"Manifest", kManifestFields};

enum ManifestField {
  kFormatVersion,
  kCreatedAt,
  kLastLsn,
  kCheckpointLsn,
  kCurrentSnapshot,
  kCatalogFile,
  kFiles,
  kSnapshots,
};

ManifestFile manifest_file_from_record(json::RecordValue&& record) {
  ManifestFile file;
  file.path = json::field_string(std::move(record.fields[0]));
  file.size = json::field_u64(record.fields[1]);
  file.crc32 = static_cast<uint32_t>(json::field_u64(record.fields[2]));
  return file;
}

}  // namespace

Manifest Manifest::create_new() {
  Manifest manifest;
  manifest.created_at = utc_now_rfc3339();
  return manifest;
}

std::string Manifest::to_json() const {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("format_version");
  w.u64(format_version);
  w.key("created_at");
  w.string(created_at);
  w.key("last_lsn");
  w.u64(last_lsn);
  w.key("checkpoint_lsn");
  w.u64(checkpoint_lsn);
  if (current_snapshot) {
    w.key("current_snapshot");
    w.string(*current_snapshot);
  }
  w.key("catalog_file");
  w.string(catalog_file);
  w.key("files");
  w.begin_array();
  for (const ManifestFile& file : files) {
    w.begin_object();
    w.key("path");
    w.string(file.path);
    w.key("size");
    w.u64(file.size);
    w.key("crc32");
    w.u64(file.crc32);
    w.end_object();
  }
  w.end_array();
  w.key("snapshots");
  w.begin_array();
  for (const std::string& snapshot : snapshots) w.string(snapshot);
  w.end_array();
  w.end_object();
  return w.take();
}

Status Manifest::write(const std::string& path) const {
  std::string text = to_json();
  text += '\n';
  // Only Bundle::create writes a MANIFEST, under the bundle's lock.
  TVN_RETURN_IF_ERROR(replace_file(path, text, kManifestFileName, Writers::kSerializedByCaller));
  return ok_status();
}

Result<Manifest> Manifest::parse(std::string_view text) {
  TVN_ASSIGN_OR_RETURN(json::RecordValue record, json::read_record(text, kManifestSpec));
  auto& f = record.fields;
  Manifest manifest;
  manifest.format_version = static_cast<uint32_t>(json::field_u64(f[kFormatVersion]));
  manifest.created_at = json::field_string(std::move(f[kCreatedAt]));
  manifest.last_lsn = json::field_u64(f[kLastLsn], 0);
  manifest.checkpoint_lsn = json::field_u64(f[kCheckpointLsn], 0);
  manifest.current_snapshot = json::field_optional_string(std::move(f[kCurrentSnapshot]));
  manifest.catalog_file = json::field_string(std::move(f[kCatalogFile]), "catalog.fb");
  for (json::RecordValue& file : json::field_record_list(std::move(f[kFiles]))) {
    manifest.files.push_back(manifest_file_from_record(std::move(file)));
  }
  manifest.snapshots = json::field_string_list(std::move(f[kSnapshots]));
  return manifest;
}

Result<Manifest> Manifest::read(const std::string& path) {
  TVN_ASSIGN_OR_RETURN(std::string text, read_text_file(path));
  return parse(text);
}

// ---- Bundle -----------------------------------------------------------

std::string Bundle::manifest_path() const { return join_path(root_, kManifestFileName); }

Result<Bundle> Bundle::open(std::string_view path) {
  // A path holding a NUL names no directory, whatever the extension rule
  // would make of it: the rule could drop a NUL that stands after the
  // last dot and name another bundle.
  if (!check_path_text(path).ok()) return bundle_not_found(path);
  std::string root = normalize_bundle_path(path);
  if (!is_directory(root)) return bundle_not_found(root);
  std::string manifest_path = join_path(root, kManifestFileName);
  if (!is_regular_file(manifest_path)) {
    return EngineError(code::kManifestNotFound,
                       "manifest not found: " + path_display(manifest_path));
  }
  std::vector<std::string> missing = missing_bundle_dirs(root);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return EngineError(code::kBundleDirsMissing,
                       "bundle is missing required directories: " + names);
  }
  TVN_ASSIGN_OR_RETURN(Manifest manifest, Manifest::read(manifest_path));
  return Bundle(std::move(root), std::move(manifest));
}

Result<Bundle> Bundle::create(std::string_view path, bool exist_ok) {
  // Checked as given, before the extension rule could drop a NUL that
  // stands after the last dot and create another bundle.
  TVN_RETURN_IF_ERROR(check_path_text(path));
  std::string root = normalize_bundle_path(path);
  // An empty path names no directory. Joined with the subdirectory names it
  // would scatter a bundle over the current directory that no open could
  // ever find, so it fails as creating "" fails.
  if (root.empty()) return EngineError::from_errno(ENOENT);
  if (path_exists(root)) {
    if (!exist_ok) return bundle_exists(root);
    if (!is_directory(root)) {
      return EngineError(code::kBundleNotDir,
                         "bundle path is not a directory: " + path_display(root));
    }
  }
  // Without exist_ok the root must be new: of several processes creating
  // the same bundle at once, only the one whose mkdir made it goes on.
  TVN_ASSIGN_OR_RETURN(bool made_root, create_directory(root));
  if (!made_root && !exist_ok) return bundle_exists(root);
  // Creators of one bundle take turns from here on: the first writes the
  // MANIFEST, every later one finds it, and none sees another's
  // half-written temporary file.
  TVN_ASSIGN_OR_RETURN(DirectoryLock lock, DirectoryLock::acquire(root));
  std::vector<std::string> subdirectories;
  for (const char* name : REQUIRED_BUNDLE_DIRS) subdirectories.push_back(join_path(root, name));
  TVN_RETURN_IF_ERROR(create_directories(subdirectories));
  std::string manifest_path = join_path(root, kManifestFileName);
  Manifest manifest;
  if (!path_exists(manifest_path)) {
    manifest = Manifest::create_new();
    TVN_RETURN_IF_ERROR(manifest.write(manifest_path));
  } else {
    // An existing MANIFEST is read, never repaired or rewritten.
    TVN_ASSIGN_OR_RETURN(manifest, Manifest::read(manifest_path));
  }
  return Bundle(std::move(root), std::move(manifest));
}

}  // namespace tolvane
