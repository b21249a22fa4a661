#pragma once
// A fresh mailer context over fakes, and a temporary directory tree, for tests.
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"

namespace sv::test {

// A temporary directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Path of a name inside it.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (directories created as needed).
  void write(const std::string& name, const std::string& contents) const;
  std::string read(const std::string& name) const;
  void mkdir(const std::string& name) const;

 private:
  std::string path_;
};

// Runs the test body inside a directory and returns to the previous one.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

// Bytes as lower-case hexadecimal digits, two per byte, for golden record fixtures.
std::string hex(const std::vector<std::uint8_t>& bytes);
// Reads a hand-written hex fixture: byte pairs, "XX*N" for N copies, '#' to the line end.
std::vector<std::uint8_t> read_hex(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

struct TestContext {
  explicit TestContext(std::vector<std::string> env = {});
  FakeClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

// Configures the mailer as start-up does: the defaults, the configuration text read from
// a file in the directory, then the completion of the settings.
void configure(Context& ctx, const TempDir& dir, const std::string& config_text);

}  // namespace sv::test
