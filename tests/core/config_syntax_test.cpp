/*
 * Checks that eval_section gives 1 for the text "true".
 */
#include <gtest/gtest.h>

#include "core/config_syntax.h"

namespace sv {
TEST(FindKeyword, Placeholder) { EXPECT_EQ(eval_section("true"), 1); }
}  // namespace sv
