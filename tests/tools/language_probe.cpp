// Loads the language block from its own executable, as the mailer does at start-up, and
// shows what it found: message 225 with the first argument, the commands of the keys
// given in hex after it, and the product name of code 27.
//   language_probe WORD [KEY...]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "core/lang/key_bindings.h"
#include "core/lang/message_table.h"
#include "core/program_exit.h"
#include "platform/clock.h"
#include "platform/console_out.h"
#include "platform/environment.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  sv::RealClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::PosixProcessRunner runner;
  sv::StdConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  try {
    sv::load_language_block(ctx, argv[0]);
  } catch (const sv::ExitRequest& e) {
    return e.code;
  }
  ctx.print_msg(225 /* Unrecognized option: %s */, argc > 1 ? argv[1] : "");
  sv::set_key_table(ctx, &ctx.messages.mailer_key_table);
  for (int i = 2; i < argc; ++i)
    std::printf("%04X\n", sv::translate_key(ctx, static_cast<std::uint16_t>(std::strtoul(argv[i], nullptr, 16))));
  if (ctx.messages.product_names.size() > 27) std::printf("%s\n", ctx.messages.product_names[27].c_str());
  return 0;
}
