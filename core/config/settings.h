#pragma once
// The settings of the configuration keywords and the start-up words. Fields carry the
// names the keywords give them (a keyword without a named setting is spelled in
// snake case: AutoBaud is auto_baud).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "core/config/config_lists.h"
#include "core/line/rates.h"
#include "core/config/request_limits.h"

namespace sv {

constexpr int kOwnAddressCount = 100;
constexpr int kConditionalPollCount = 101;
constexpr std::size_t kMaxExtrnMail = 16;
constexpr std::size_t kMaxProtocols = 5;
constexpr std::size_t kMaxLockBaudTexts = 16;
constexpr std::size_t kMaxNoFilter = 16;
constexpr std::size_t kSrifTemplateMax = 127;

// A modem result text and what it means (0 failure, 1 ignore, 2 connect, 3 ringing,
// 4 incoming, 5 retry, 16 fax).
struct ModemResponse {
  std::string text;
  std::int16_t kind = 0;
};

// One rule for accepting an incoming call by its caller-ID text.
struct ConditionalPoll {
  NetAddress address{};
  std::optional<std::string> cid_text;
  std::int32_t min_hold_kb = 0;
  std::uint32_t window_seconds = 300;
  std::int16_t and_flag = 0;
};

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

  // Written lines: levels up to 5; 6 adds the debug lines (Debug forces it).
  std::int16_t log_level = 5;
  // On unless NoFullScreen (or no terminal shows it).
  std::int16_t full_screen = 1;
  std::int16_t screen_blank = 0;
  std::int16_t version7 = 0;
  std::int16_t no_wazoo = 0;
  std::int16_t no_emsi = 0;
  std::int16_t pkt_rsp = 0;
  std::int16_t rev3 = 0;
  std::int16_t port = 0;  // `configured_port`: the port in use, counted from 0
  std::uint32_t baud = 2400;  // `configured_baud`
  std::uint32_t lock_baud = 0;
  std::uint16_t flow_control = 3;  // transmit XON/XOFF and CTS/RTS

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
  // Screen attributes: plain white on black, the highlight bar inverse.
  std::array<std::uint8_t, 16> colors{7, 7, 7, 7, 7, 7, 0x70, 7, 7, 7};

  // Nodelist lookup: dial at Baud, refuse unknown callers, our boss's own phone and password.
  std::int16_t auto_baud = 0;
  std::int16_t cur_mudgeon = 0;
  std::optional<std::string> boss_phone;
  std::optional<std::string> boss_pwd;

  // Events: the Cleanup and Packer commands of an event start, the ErrLevelShell
  // commands by errorlevel (entry 0 unused), NoRequests (while an event is current its N
  // decides), and ScreenBlank's wake mode (1: only a key wakes the screen).
  std::optional<std::string> cleanup;
  std::optional<std::string> packer;
  std::array<std::optional<std::string>, 256> errlevel_shell{};
  std::uint8_t no_requests = 0;
  std::int16_t blank_wake_mode = 1;

  // Outbound cache and rescan: MaxBusyAge (minutes, 0 never takes a busy flag over),
  // ReadHoldTime (kept in seconds), CostCPS, NoSize.
  std::int32_t max_busy_age = 0;
  std::int32_t read_hold_time = 600;
  std::int32_t cost_cps = 1024;
  std::int16_t no_size = 0;

  // The logs: StatusLog, Costlog and ReadLog file names, LocalLog (per-task logs),
  // LineUpdate (every line on disk at once), Nohundredths, Gong, StringRep pairs
  // (search text, replacement) in the order given, NoSharing, NoANSITrash.
  std::optional<std::string> status_log;
  std::optional<std::string> cost_log;
  std::optional<std::string> read_log;
  std::int16_t local_log = 0;
  std::int16_t line_update = 0;
  std::int16_t no_hundredths = 0;
  std::int16_t gong = 0;
  std::vector<std::pair<std::string, std::string>> string_reps;
  std::int16_t no_sharing = 0;
  std::int16_t no_ansi_trash = 0;


  // Configuration keywords: flags.
  std::int16_t dtr_high = 0;
  std::int16_t emsi_banner = 0;
  std::int16_t euro_cost = 0;
  std::int16_t make_dir = 0;
  std::int16_t probe_multilink = 0;
  std::int16_t no_collide = 0;
  std::int16_t no_diet_ifna = 0;
  std::int16_t no_hydra = 0;
  std::int16_t no_hydra_chat = 0;
  std::int16_t no_janus = 0;
  std::int16_t no_pickup = 0;
  std::int16_t no_resync = 0;
  std::int16_t no_sealink = 0;
  std::int16_t no_slo = 0;
  std::int16_t no_zedzap = 0;
  std::int16_t over_write = 0;
  std::int16_t pick_up_all = 0;
  std::int16_t req_on_us = 0;
  std::int16_t server = 0;
  std::int16_t show_alive = 0;
  std::int16_t slow_modem = 0;
  std::int16_t small_window = 0;
  std::int16_t probe_topview = 0;
  std::int16_t win_slice = 0;
  std::int16_t version6 = 0;
  // The built-in "RING" response ignores instead of counting rings.
  std::int16_t same_ring = 0;

  // Line rates: the active table (ExtBaudRates switches to the extended one), Baud's
  // code, FaxBaud's row (-1: the call's rate), the port the configuration named, the
  // highest port of the terminal's port key, the carrier bits of the status word, and
  // the LockBaud connect suffixes.
  std::int16_t ext_baud_rates = 0;
  std::span<const RateEntry> rate_table{kNormalRates};
  std::uint32_t baud_code = 0xA0;
  std::int16_t fax_baud = -1;
  std::int16_t config_port = 0;
  std::int16_t max_port = 0;
  std::uint16_t carrier_mask = 0x80;
  std::vector<std::string> lock_baud_texts;
  std::vector<std::string> no_filter;

  // Numbers. Timers in hundredths: BlankWait, ReInitTime, TimeOut.
  std::uint16_t blank_wait = 6000;
  std::int16_t box_type = 0;
  std::int16_t cost_pre_seconds = 0;
  std::int16_t cost_estimate_seconds = 0;
  std::int16_t cost_unit = 0;
  std::int16_t cursor_col = 0;
  std::int16_t cursor_row = 0;
  std::int16_t forc_exit = 0;
  std::int32_t janus_baud = 0;
  std::int16_t poll_tries = 500;
  std::int16_t recent_activity_lines = 0;
  std::uint16_t re_init_time = 60000;
  std::int16_t ring_tries = 4;
  std::int16_t ring_wait = 1;
  std::int16_t start_blk_len = 0;
  std::uint16_t time_out = 2000;
  // The zone own address 0 takes when the first Address, Aka or Point line is read.
  std::int16_t zone = 1;
  // CacheHold n [stat].
  std::int16_t cache_hold = 0;
  std::int16_t cache_stats = 0;

  // Texts.
  std::optional<std::string> answer;
  std::optional<std::string> answerback;
  std::optional<std::string> banner;
  std::optional<std::string> bbs_note;
  std::optional<std::string> capture_file;
  std::optional<std::string> extern_mode;  // Extern: "spawn" runs the external mailer
  std::optional<std::string> mail_note;
  std::optional<std::string> modem_cid;
  std::optional<std::string> modem_reject;
  std::optional<std::string> my_list_flags;
  std::optional<std::string> my_location;
  std::optional<std::string> my_maxbaud;
  std::optional<std::string> my_phone;
  std::optional<std::string> pre_dial;
  std::optional<std::string> pre_init;
  std::optional<std::string> term_init;
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  std::optional<std::string> protocol_preference;
  std::optional<std::string> reject;
  std::optional<std::string> spawn_no_ok;
  // MaxAreas (kind 0) or PBAreas (kind 1).
  std::optional<std::string> message_area_file;
  std::int16_t message_area_kind = 0;
  // NetMail: a message area ("$...") or a directory.
  std::optional<std::string> net_mail;
  std::optional<std::string> short_cost_log;
  std::optional<std::string> mail_flag;
  std::optional<std::string> srif_template;
  std::optional<std::string> after_mail;
  std::int16_t after_mail_quick = 0;
  // AfterCall, AfterCallOut, AfterConnect: the modem string and the response lines read.
  std::optional<std::string> after_call;
  std::int16_t after_call_lines = 0;
  std::optional<std::string> after_call_out;
  std::int16_t after_call_out_lines = 0;
  std::optional<std::string> after_connect;
  std::int16_t after_connect_lines = 0;
  std::uint16_t ext_session_mask = 0;
  std::optional<std::string> ext_session_command;
  char change_mail_to = 'F';

  // Directories.
  std::optional<std::string> down_loads;
  std::optional<std::string> fax_in_dir;
  std::optional<std::string> ipc;
  std::optional<std::string> script_path;
  std::optional<std::string> swap_dir;

  // Addresses in use in own_addresses.
  std::int16_t own_address_count = 0;

  // Lists.
  std::vector<DialTranslation> dial_translations;
  std::vector<ModemTranslation> modem_translations;
  std::vector<BidiOkEntry> bidi_ok_list;
  std::vector<AltNumberEntry> alt_numbers;
  std::vector<CallbackEntry> callbacks;
  std::vector<BannerCid> banner_cids;
  std::vector<std::string> protocols;  // at most kMaxProtocols
  std::vector<std::int16_t> extrn_mail_levels;
  std::vector<std::string> extrn_mail_texts;
  std::vector<ModemResponse> modem_responses;
  // A Modem* line was read: the built-in responses are not installed.
  std::int16_t modem_responses_given = 0;
  std::array<ConditionalPoll, kConditionalPollCount> conditional_polls{};
  std::int16_t conditional_poll_count = 0;

  RequestLimits normal_limits;
  RequestLimits known_limits;
  RequestLimits prot_limits;
};

}  // namespace sv
