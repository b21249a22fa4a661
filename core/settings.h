#pragma once
// The settings of the configuration keywords and the start-up words. Fields carry the
// names the keywords give them (a keyword without a named setting is spelled in
// snake case: AutoBaud is auto_baud).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/addresses.h"
#include "core/request_limits.h"

namespace sv {

constexpr int kOwnAddressCount = 100;

struct Settings {
  // Command-line words.
  std::int16_t no_force = 0;
  std::int16_t mail_mode = 0;
  std::int16_t share_port = 0;
  std::int16_t clear_done_events = 0;
  std::int16_t unattended_mode = 0;
  std::int16_t mailer_mode = 0;
  std::int16_t debug_mode = 0;
  std::string config_file = "SORVATH.Cfg";
  std::optional<std::string> poll_text;

  // Where the configuration, the event file and the task's files are.
  std::string config_dir;
  std::string task_path;

  std::array<NetAddress, kOwnAddressCount> own_addresses{};
  NetAddress boss{};
  NetAddress real_address{};
  std::int16_t private_net = -1;
  std::int16_t no_zones = 0;
  // TimeSync: the remote whose clock we follow and the largest correction (0: no limit).
  NetAddress time_sync_address{};
  std::int32_t time_sync_max = 0;

  std::int16_t log_level = 0;
  std::int16_t full_screen = 0;
  std::int16_t screen_blank = 0;
  std::int16_t version7 = 0;
  std::int16_t no_wazoo = 0;
  std::int16_t no_emsi = 0;
  std::int16_t pkt_rsp = 0;
  std::int16_t rev3 = 0;
  std::int16_t port = 0;  // 0-based port number
  std::uint32_t baud = 0;
  std::uint32_t lock_baud = 0;
  std::uint16_t flow_control = 0;

  std::optional<std::string> system;
  std::optional<std::string> sysop;
  std::optional<std::string> hold;  // outbound directory
  std::optional<std::string> flags; // flags directory
  std::optional<std::string> bbs;
  std::optional<std::string> init;
  std::optional<std::string> busy;
  std::optional<std::string> nodelist;
  std::optional<std::string> reader;
  std::string nodelist_base;
  std::array<std::optional<std::string>, 9> shells{};
  std::array<std::optional<std::string>, 9> macros{};
  std::array<std::uint8_t, 16> colors{};

  RequestLimits normal_limits;
  RequestLimits known_limits;
  RequestLimits prot_limits;
};

}  // namespace sv
