#pragma once
// svutil CTL: reads a dozen keywords of the mailer's event and configuration files and
// writes the parameter file and MAIL.SYS for mail tools that run beside the mailer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_out.h"
#include "platform/environment.h"

namespace sv {

struct CtlAddress {
  std::int16_t zone = 0, net = 0, node = 0, point = 0;
  bool operator==(const CtlAddress&) const = default;
};

// The version-16 parameter file. Only the addresses and whether each text is set are
// carried; every other byte is 0.
struct PrmRecord {
  static constexpr std::size_t kSize = 825;
  static constexpr std::size_t kMaxAddresses = 15;
  std::uint8_t version = 16;
  std::array<CtlAddress, kMaxAddresses> address{};
  bool netmail = false, netfile = false, hold = false, system = false, sysop = false;

  PrmRecord() { address[0] = {1, -1, -1, 0}; }
  std::vector<std::uint8_t> encode() const;
  static std::optional<PrmRecord> decode(const std::vector<std::uint8_t>& bytes);
};

struct MailSysRecord {
  static constexpr std::size_t kSize = 174;
  static constexpr std::size_t kPathField = 80;
  std::uint16_t node0 = 0;
  std::string netmail;  // kept to 79 characters
  std::string netfile;
  std::uint16_t net0 = 0, node1 = 0, net1 = 0;

  std::vector<std::uint8_t> encode() const;
  static std::optional<MailSysRecord> decode(const std::vector<std::uint8_t>& bytes);
};

// What the reader gathered from the files.
struct CtlSetup {
  std::string prefix;  // the configuration directory, empty or with its separator
  std::int16_t zone = 1;
  std::int16_t private_net = 0;
  std::size_t count = 0;  // addresses stored
  std::string system, sysop, hold, netfile, netmail;
  PrmRecord prm;
};

// Reads one file of the setup (Include nests within it); false when it cannot be opened.
bool ctl_read_file(CtlSetup& s, const std::string& name, ConsoleOut& out, int depth = 0);
// The whole command in the current directory; always 0.
int ctl_run(const Environment& env, ConsoleOut& out);
// The CTL entry of svutil's command line.
int ctl_command(const std::vector<std::string>& args, ConsoleOut& out);

}  // namespace sv
