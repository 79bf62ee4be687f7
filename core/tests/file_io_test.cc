#include "file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "test_dir.h"

namespace tolvane {
namespace {

using testing::slurp;
using testing::spit;
using testing::TestDir;

std::string error_text(const Status& status) {
  return status.ok() ? "ok" : status.error().to_string();
}

template <typename T>
std::string error_text(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

// A NUL byte cuts no path short: the file before it is never the one meant.
TEST(FileServices, APathHoldingANulByteNamesNoFile) {
  TestDir dir;
  spit(dir / "file", "bytes");
  std::filesystem::create_directory(dir / "sub");
  const std::string file = dir / "file";
  const std::string sub = dir / "sub";
  using namespace std::string_literals;
  const std::string nul = "\0"s;

  EXPECT_FALSE(is_regular_file(file + nul + "x"));
  EXPECT_FALSE(is_directory(sub + nul + "x"));
  EXPECT_FALSE(path_exists(file + nul));
  EXPECT_FALSE(path_status(sub + nul).has_value());
  auto listed = list_subdirectories(dir.path() + nul);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());  // no directory is seen there

  const std::string refused = "TVN-9000: path contains a NUL byte";
  const std::pair<const char*, std::function<std::string()>> operations[] = {
      {"read_file", [&] { return error_text(read_file(file + nul + "x")); }},
      {"read_text_file", [&] { return error_text(read_text_file(file + nul)); }},
      {"ReadFile::open", [&] { return error_text(ReadFile::open(file + nul)); }},
      {"create_directories", [&] { return error_text(create_directories(sub + nul + "/new")); }},
      {"replace_file", [&] { return error_text(replace_file(file + nul + ".x", "new", "f")); }},
      {"replace_file below", [&] { return error_text(replace_file(sub + nul + "/f", "new", "f")); }},
      {"DirectoryLock", [&] { return error_text(DirectoryLock::acquire(sub + nul)); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), refused) << name;
  EXPECT_EQ(slurp(file), "bytes");
  EXPECT_TRUE(std::filesystem::is_empty(sub));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(FileServices, ReadsOnlyRegularFilesAndNeverWaitsOnAPipe) {
  TestDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_text(ReadFile::open(dir / "pipe")), "TVN-9000: not a regular file");
  EXPECT_EQ(error_text(read_file(dir / "pipe")), "TVN-9000: not a regular file");
  EXPECT_EQ(error_text(read_file(dir.path())), "TVN-9000: Is a directory (os error 21)");
  EXPECT_EQ(error_text(read_file("/dev/null")), "TVN-9000: not a regular file");

  spit(dir / "file", "some bytes");
  auto file = ReadFile::open(dir / "file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 10u);
  EXPECT_TRUE(S_ISREG(file->status().st_mode));
  EXPECT_EQ(*file->read_all(), "some bytes");
}

TEST(FileServices, CreatingBelowAFileIsNotADirectory) {
  TestDir dir;
  spit(dir / "file", "x");
  EXPECT_EQ(error_text(create_directories(dir / "file/a/b")),
            "TVN-9000: Not a directory (os error 20)");
  // The file itself in the place of the directory asked for.
  EXPECT_EQ(error_text(create_directories(dir / "file")), "TVN-9000: File exists (os error 17)");
  ASSERT_TRUE(create_directories(dir / "a/b/c").ok());
  EXPECT_TRUE(is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_directories(dir / "a/b/c").ok());  // existing ones are fine
}

TEST(FileServices, ReplaceFileRemovesWhatStandsAtTheTemporaryName) {
  TestDir dir;
  spit(dir / "victim", "kept");
  std::filesystem::create_symlink(dir / "victim", dir / "target.tmp");
  ASSERT_TRUE(replace_file(dir / "target", "new", "fallback").ok());
  EXPECT_EQ(slurp(dir / "target"), "new");
  EXPECT_EQ(slurp(dir / "victim"), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "target"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "target.tmp")));

  // A directory at the temporary name is not removed: the write fails and
  // the target keeps its contents.
  std::filesystem::create_directory(dir / "target.tmp");
  EXPECT_EQ(error_text(replace_file(dir / "target", "newer", "fallback")),
            "TVN-9000: Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir / "target"), "new");
}

// Another open of the locked directory, in this process or another, cannot
// take the lock until the holder drops it.
TEST(FileServices, DirectoryLockExcludesOthersUntilDropped) {
  TestDir dir;
  auto try_lock = [&] {
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  };
  {
    auto lock = DirectoryLock::acquire(dir.path());
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
  EXPECT_EQ(error_text(DirectoryLock::acquire(dir / "absent")),
            "TVN-9000: No such file or directory (os error 2)");
}

TEST(FileServices, ListsSubdirectoriesWithoutFollowingLinks) {
  TestDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  spit(dir / "file", "x");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  auto names = list_subdirectories(dir.path());
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list_subdirectories(dir / "file")->empty());
  EXPECT_TRUE(list_subdirectories(dir / "absent")->empty());
}

}  // namespace
}  // namespace tolvane
