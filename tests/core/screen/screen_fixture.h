#pragma once
// A mailer context drawing on a memory display, with the delivered message texts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/context.h"
#include "platform/video.h"
#include "svutil/language_compiler.h"
#include "tests/support/test_context.h"

namespace sv::test {

inline const LanguageData& delivered_language() {
  static const LanguageData data = [] {
    std::ifstream in(SV_SOURCE_DIR "/svutil/lang/english.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    MemoryConsoleOut out;
    CompiledLanguage lang;
    EXPECT_EQ(compile_language_source(s.str(), "english.txt", 0, out, lang), 0) << out.out;
    return lang.data;
  }();
  return data;
}

// One mailer with its memory display (a test may hold a second one: a later run).
struct ScreenRig {
  explicit ScreenRig(int rows = 25, int cols = 80) {
    ctx().messages.install(delivered_language());
    auto v = std::make_unique<MemoryVideo>(rows, cols);
    video_ = v.get();
    ctx().screen.video = std::move(v);
    ctx().screen.video->open_screen();
    Settings& s = ctx().settings;
    s.full_screen = 1;
    s.mailer_mode = 1;
  }
  Context& ctx() { return tc_.ctx; }
  MemoryVideo& video() { return *video_; }

  TestContext tc_;
  MemoryVideo* video_ = nullptr;
};

class ScreenTest : public ::testing::Test {
 protected:
  explicit ScreenTest(int rows = 25, int cols = 80) : rig_(rows, cols) {}
  Context& ctx() { return rig_.ctx(); }
  MemoryVideo& video() { return rig_.video(); }

  ScreenRig rig_;
  TestContext& tc_ = rig_.tc_;
};

}  // namespace sv::test
