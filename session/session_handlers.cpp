#include "session/session.h"

namespace sv {

// Each handshake and session registers here once it is built; the rest stay empty and
// the dispatch names them when a call needs one.
SessionHandlers built_session_handlers() {
  SessionHandlers h;
  return h;
}

}  // namespace sv
