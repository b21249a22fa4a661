/*
 * Gives tests a throwaway directory, a scoped change of working directory, byte fixtures in
 * hexadecimal and a mailer context built over fakes. Set-up failures in the directory classes
 * throw, while their destructors stay quiet. A configured context comes from writing the text into
 * such a directory and running the start-up steps on it.
 */
#include "tests/support/test_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config/config_syntax.h"
#include "core/startup.h"

namespace sv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/svtest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& contents) const {
  std::filesystem::path p(*this / name);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << contents;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for existence.
std::string TempDir::read(const std::string& name) const {
  std::ifstream f(*this / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempDir::mkdir(const std::string& name) const { std::filesystem::create_directories(*this / name); }

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[PATH_MAX];
  // If this fails, old_ stays empty and the destructor leaves the working directory as it is.
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedChdir::~ScopedChdir() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) {
  }
}

std::vector<std::uint8_t> read_hex(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f) << path;
  std::vector<std::uint8_t> out;
  std::string line;
  while (std::getline(f, line)) {
    if (auto c = line.find('#'); c != std::string::npos) line.erase(c);
    std::istringstream w(line);
    std::string tok;
    while (w >> tok) {
      // For "ff*3" the star is at 2, the count is 3 and the byte is 0xff, so three bytes are
      // added. Without a star the whole token is one byte.
      std::size_t star = tok.find('*');
      int count = star == std::string::npos ? 1 : std::atoi(tok.c_str() + star + 1);
      auto byte = static_cast<std::uint8_t>(std::strtoul(tok.substr(0, star).c_str(), nullptr, 16));
      out.insert(out.end(), static_cast<std::size_t>(count), byte);
    }
  }
  return out;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0x0f];
  }
  return s;
}

TestContext::TestContext(std::vector<std::string> e)
    : env(Environment::from_list(e)), ctx(clock, env, runner, out) {}

void configure(Context& ctx, const TempDir& dir, const std::string& config_text) {
  // The defaults come first so that the text can override them, and the completion last so that it
  // works on what was read.
  startup_defaults(ctx);
  dir.write("SORVATH.Cfg", config_text);
  ctx.settings.config_dir = dir.path() + "/";
  read_config(ctx, "SORVATH.Cfg");
  complete_settings(ctx);
}

}  // namespace sv::test
