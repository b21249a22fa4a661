#pragma once
// Small sends the synchronisation and the EMSI exchange share.
#include "session/emsi_sequences.h"

namespace sv {

struct Context;

// "%s\r" of one EMSI control sequence, through the serial layer.
void send_sequence(Context& ctx, EmsiSequence which);
// "\r\r+ Address %s using %s %s\r\n" with our real address and version; 1 when sent.
int send_address_line(Context& ctx);

}  // namespace sv
