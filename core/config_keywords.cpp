// Placeholder table: the condition row and Include. The full keyword table replaces it.
#include "core/config_syntax.h"
#include "core/context.h"

namespace sv {

namespace {

KeywordResult include_handler(Context& ctx, const ConfigLine& line) {
  if (line.include_depth + 1 >= kMaxIncludeDepth) {
    ctx.print("Include nested too deeply in %s, line %d\n", line.path.c_str(), line.line_number);
    return KeywordResult::reported;
  }
  auto name = dup_arg(line.arg);
  if (!name) return KeywordResult::illegal;
  read_config(ctx, *name, line.include_depth + 1);
  return KeywordResult::ok;
}

constexpr ConfigKeyword kTable[] = {
    {{7, "Include"}, include_handler},
    {{1, "["}, nullptr},
};

}  // namespace

std::span<const ConfigKeyword> config_keywords() { return kTable; }

}  // namespace sv
