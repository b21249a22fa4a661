#pragma once
// The YooHoo handshake: the caller sends its hello and then takes the answerer's; the
// answerer takes first and sends second. Four machines on the state engine.
#include <array>
#include <cstdint>

#include "core/timers.h"
#include "session/hello_packet.h"
#include "session/session.h"
#include "session/state_machine.h"

namespace sv {

inline constexpr std::uint8_t kHelloIgnored = 0xFF;

enum YooHooCallState : int { YSInit = 0, YSExit = 1, YSSndHello = 2, YSWaitResp = 3, YSGetHello = 4 };
enum YooHooAnswerState : int {
  YRInit = 0, YRExit = 1, YRGetHello = 2, YRWaitResp = 3, YRPollPeer = 4, YRSndHello = 5,
};
enum HelloSendState : int {
  SHInit = 0, SHExit = 1, SHInitSend = 2, SHSendHedr = 3, SHSendCRC = 4, SHGetResp = 5, SHBumpCnt = 6,
};
enum HelloRecvState : int {
  RHInit = 0, RHExit = 1, RHSendENQ = 2, RHWaitHedr = 3, RHTossJunk = 4, RHReSynch = 5,
  RHHdrSetup = 6, RHGetHChar = 7, RHStoHChar = 8, RHCheckCRC = 9, RHCountERR = 10, RHHelloOK = 11,
};

struct HelloContext {
  MachineContext base;
  Timer timer = 0;
  Timer junk_timer = 0;  // 0: not armed
  Timer byte_timer = 0;
  HelloPacket packet;
  std::array<std::uint8_t, HelloPacket::kSize> raw{};
  std::uint16_t crc = 0;
  std::uint16_t received_crc = 0;
  std::int16_t we_called = 0;
  std::int16_t result = 0;
  std::int16_t tries = 0;
  std::int16_t byte_count = 0;
  Context* ctx = nullptr;
  Session* session = nullptr;
};

// 1 when both hellos went through, 0 when the handshake failed.
int yoohoo_call(Context& ctx, Session& s);
int yoohoo_answer(Context& ctx, Session& s);

// One hello each way, for the side given (1 we called).
std::int16_t send_hello(Context& ctx, Session& s, std::int16_t we_called);
std::int16_t receive_hello(Context& ctx, Session& s, std::int16_t we_called);

// The hello we send, as the send machine builds it.
HelloPacket build_hello(Context& ctx, Session& s, bool we_called);
// Of the protocols both sides have, the one YooHoo ranks first (Hydra, Janus, ZedZap,
// ZedZip, DietIFNA); 0 when none is common.
std::uint16_t yoohoo_protocol_choice(std::uint16_t theirs, std::uint16_t ours);

}  // namespace sv
