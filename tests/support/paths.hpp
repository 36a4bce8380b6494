// Where the tests find the source tree, the build tree and scratch space.
#pragma once

#include <filesystem>
#include <string>

namespace qel_test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The whole file's bytes; the empty text when it cannot be read (a file a test expected and
// that is missing then fails the comparison that follows, with what was there instead).
std::string read_file(const std::filesystem::path& p);

// A loopback TCP port that was free a moment ago: nothing listens there.
int free_loopback_port();

// A fresh empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace qel_test
