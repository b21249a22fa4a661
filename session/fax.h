#pragma once
// Receiving a fax from a class-2 fax modem that has answered a call: page by page, each
// page's image data (bit order reversed, as the modem delivers it otherwise) in a file of
// its own in FaxInDir, with the modem's responses of either class-2 response set.
#include <cstdint>

namespace sv {

struct Context;

// The answering code passes the connection kind that led here (not used). Returns the
// number of pages received and kept: 0 when FaxInDir is not set, when the fax ended
// before its first page or the first page failed; after a failure at a later page, the
// pages finished before it. Only a nonzero result is a received fax.
int fax_receive(Context& ctx, int kind);

}  // namespace sv
