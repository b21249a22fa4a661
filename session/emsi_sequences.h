#pragma once
// The EMSI control sequences (each sent followed by CR).
#include <array>

namespace sv {

enum EmsiSequence : int { kEmsiReq, kEmsiDat, kEmsiHbt, kEmsiNak, kEmsiAck, kEmsiInq, kEmsiCli };

inline constexpr std::array<const char*, 7> kEmsiSequences = {
    "**EMSI_REQA77E", "**EMSI_DAT", "**EMSI_HBTEAEE", "**EMSI_NAKEEC3",
    "**EMSI_ACKA490", "**EMSI_INQC816", "**EMSI_CLIFA8C",
};

}  // namespace sv
