#pragma once
// The delivered message catalogue, compiled from the language source, for tests that
// check the mailer's own texts.
#include "core/lang/message_table.h"

namespace sv::test {

// Installs every message of svutil/lang/english.txt into the table.
void install_english_messages(MessageTable& table);

}  // namespace sv::test
