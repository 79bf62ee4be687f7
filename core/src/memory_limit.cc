#include "memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "file_io.h"

namespace tolvane {

namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

// Where one kind of hierarchy may be mounted below the cgroup root, and
// the file that holds a group's memory limit there.
struct CgroupLayout {
  const char* directory;
  const char* limit_file;
};

constexpr CgroupLayout kUnifiedLayouts[] = {{"", "memory.max"}, {"/unified", "memory.max"}};
constexpr CgroupLayout kMemoryControllerLayouts[] = {{"/memory", "memory.limit_in_bytes"}};

// The text of `rest` up to its first `separator`; that text and the
// separator are taken off `rest`.
std::string_view take_until(std::string_view& rest, char separator) {
  size_t at = rest.find(separator);
  std::string_view piece = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return piece;
}

// The number a limit file holds, or no limit for "max" (or anything else).
uint64_t parse_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return kNoLimit;
  return value;
}

uint64_t limit_in_file(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text.ok() ? parse_limit(*text) : kNoLimit;
}

// The least limit from the hierarchy's root down to `group` ("/a/b" reads
// the files of "", "/a" and "/a/b").
uint64_t least_limit_on_path(std::string directory, std::string_view group,
                             const char* limit_file) {
  uint64_t least = limit_in_file(directory + "/" + limit_file);
  while (!group.empty()) {
    std::string_view name = take_until(group, '/');
    // A group outside the part of the tree this process sees is named
    // through ".."; only the levels above it are readable then.
    if (name == "..") break;
    if (name.empty() || name == ".") continue;
    directory += '/';
    directory += name;
    least = std::min(least, limit_in_file(directory + "/" + limit_file));
  }
  return least;
}

// The layouts where the group of one /proc/self/cgroup line keeps its
// memory limit: the unified hierarchy's ("0::/path"), the v1 memory
// controller's, or none.
std::span<const CgroupLayout> layouts_of(std::string_view id, std::string_view controllers) {
  if (id == "0" && controllers.empty()) return kUnifiedLayouts;
  while (!controllers.empty()) {
    if (take_until(controllers, ',') == "memory") return kMemoryControllerLayouts;
  }
  return {};
}

uint64_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kNoLimit;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t soft_resource_limit(int resource) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void lower_to(MemoryLimit& limit, uint64_t bytes, std::string_view source) {
  if (bytes < limit.bytes) limit = MemoryLimit{bytes, source};
}

// The part of the limit that does not change while the process runs.
MemoryLimit read_machine_limit() {
  MemoryLimit limit{physical_memory(), "physical memory"};
  Result<std::string> groups = read_file("/proc/self/cgroup");
  if (groups.ok()) {
    lower_to(limit, cgroup_memory_limit(*groups, "/sys/fs/cgroup"), "cgroup memory limit");
  }
  return limit;
}

const MemoryLimit& machine_limit() {
  static const MemoryLimit limit = read_machine_limit();
  return limit;
}

}  // namespace

uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup, const std::string& cgroup_root) {
  uint64_t least = kNoLimit;
  while (!proc_self_cgroup.empty()) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    std::string_view line = take_until(proc_self_cgroup, '\n');
    if (std::count(line.begin(), line.end(), ':') < 2) continue;
    std::string_view id = take_until(line, ':');
    std::string_view controllers = take_until(line, ':');
    for (const CgroupLayout& layout : layouts_of(id, controllers)) {
      least = std::min(least,
                       least_limit_on_path(cgroup_root + layout.directory, line, layout.limit_file));
    }
  }
  return least;
}

MemoryLimit process_memory_limit() {
  MemoryLimit limit = machine_limit();
  lower_to(limit, soft_resource_limit(RLIMIT_AS), "RLIMIT_AS");
  lower_to(limit, soft_resource_limit(RLIMIT_DATA), "RLIMIT_DATA");
  return limit;
}

arrow::Status check_memory_request(uint64_t bytes) {
  MemoryLimit limit = process_memory_limit();
  if (bytes <= limit.bytes) return arrow::Status::OK();
  return arrow::Status::OutOfMemory("a request of ", bytes, " bytes exceeds the ", limit.bytes,
                                    " bytes this process can have (", limit.source, ")");
}

}  // namespace tolvane
