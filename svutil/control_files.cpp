/*
 * Turns the text control files into the two binary records Sorvath.Prm and Mail.Sys. ctl_run reads
 * Sorvath.Evt and then Sorvath.Cfg into one CtlSetup, so a later line can replace an earlier
 * value, while addresses pile up in order. Lines go through ctl_line, which calls the reader again
 * for an include. The records are written only when the first address has a zone and net and both
 * names and all three directories are known. The encoders and decoders share fixed byte positions
 * and must be changed together.
 */
#include "svutil/control_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "core/config/config_syntax.h"
#include "core/text.h"
#include "platform/dos_path.h"
#include "platform/le_record.h"

namespace sv {

namespace {

// The longest line the reader takes; the rest of a longer line is passed over, so it
// can never be read as a line of its own.
constexpr std::size_t kMaxCtlLine = 126;
// A keyword must be followed by one of these or by the end of the line, so Pointer does not match
// Point. match_keyword skips only blanks and tabs after it: Zone:2 matches, but its value is then
// :2, which does not start with a number.
constexpr const char* kDelimiters = " \n\r\t!\"$%&/()=?'+*~#-_.:,;<>|";

// A keyword matches over its length when the word ends there.
const char* match_keyword(const std::string& line, const char* keyword) {
  const std::size_t n = std::strlen(keyword);
  if (!istarts_with(line, std::string_view(keyword, n))) return nullptr;
  if (line.size() > n && !std::strchr(kDelimiters, line[n])) return nullptr;
  const char* p = line.c_str() + n;
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A %hd conversion: blanks skipped, an optional sign, digits; the value kept in 16 bits.
bool scan_short(const char*& p, std::int16_t& v) {
  // The value is cut to 16 bits, so 40000 is stored as -25536. On failure p and v stay as they
  // were.
  const Decimal d = read_decimal(p, {.blanks = true, .sign = true});
  if (!d.ok) return false;
  v = static_cast<std::int16_t>(static_cast<std::uint16_t>(d.value));
  p += d.end;
  return true;
}

// Reads numbers separated by the given characters; how many were read.
int scan_numbers(const char* p, const char* seps, std::int16_t* out, int max) {
  int n = 0;
  for (; n < max; ++n) {
    if (n > 0) {
      if (*p != seps[n - 1]) break;
      ++p;
    }
    if (!scan_short(p, out[n])) break;
  }
  return n;
}

void store_address(CtlSetup& s, const char* value) {
  if (s.count >= PrmRecord::kMaxAddresses) return;
  std::int16_t v[4] = {0, 0, 0, 0};
  CtlAddress a;
  // The long form is tried first. 2:100/5.7 gives four numbers, but 100/5.7 only one, since its
  // slash is not the colon expected, so it is read again with the current zone in front.
  if (scan_numbers(value, ":/.", v, 4) >= 3) {
    a = {v[0], v[1], v[2], v[3]};
  } else {
    std::int16_t w[3] = {0, 0, 0};
    if (scan_numbers(value, "/.", w, 3) < 2) return;
    a = {s.zone, w[0], w[1], w[2]};
  }
  s.prm.address[s.count++] = a;
  // A Zone line holds until the next stored address, then the zone falls back to that of the
  // first: with 2:100/5 first, Zone 3 and 200/6 give 3:200/6, and a following 300/7 gives 2:300/7.
  s.zone = s.prm.address[0].zone;
}

// A directory as the mailer takes one: it must exist; its case is kept.
std::optional<std::string> ctl_directory(const char* value, ConsoleOut& out) {
  std::string d = value;
  strip_separator(d);
  if (d.empty()) return std::nullopt;
  if (!directory_exists(d)) {
    out.write(format("Directory '%s' does not exist!\n", d.c_str()));
    out.write("This program may fail to execute properly because of this!\n");
    return std::nullopt;
  }
  add_separator(d);
  return d;
}

void set_directory(std::string& field, const char* value, ConsoleOut& out) {
  if (auto d = ctl_directory(value, out)) field = *d;
}

// One file on the include path, known by device and inode so that a loop is seen.
struct Visiting {
  // Holds only the files still being read. Each is taken out when its reading ends, so one file
  // may be included twice in a row but not within itself.
  std::set<std::pair<std::uint64_t, std::uint64_t>> open;
};

bool read_ctl_file(CtlSetup& s, const std::string& name, ConsoleOut& out, int depth, Visiting& v);

void ctl_line(CtlSetup& s, const std::string& line, ConsoleOut& out, int depth, Visiting& v) {
  const char* p;
  if ((p = match_keyword(line, "Zone"))) {
    std::int16_t z = 0;
    const char* q = p;
    if (!scan_short(q, z)) z = 0;
    s.zone = z;
    if (z == 0) out.write(format("Illegal zone: %s\n", p));
  } else if ((p = match_keyword(line, "System"))) {
    if (*p) s.system = p;
  } else if ((p = match_keyword(line, "Sysop"))) {
    if (*p) s.sysop = p;
  } else if ((p = match_keyword(line, "Boss"))) {
    std::int16_t b[2] = {0, 0};
    // Both numbers must be there, but only the net is kept, as the private net. A later PrivateNet
    // line replaces it.
    if (scan_numbers(p, "/", b, 2) == 2 && b[0] != 0) s.private_net = b[0];
  } else if ((p = match_keyword(line, "Point")) || (p = match_keyword(line, "Aka")) ||
             (p = match_keyword(line, "Address"))) {
    store_address(s, p);
  } else if ((p = match_keyword(line, "Hold"))) {
    set_directory(s.hold, p, out);
  } else if ((p = match_keyword(line, "NetFile"))) {
    set_directory(s.netfile, p, out);
  } else if ((p = match_keyword(line, "NetMail"))) {
    set_directory(s.netmail, p, out);
  } else if ((p = match_keyword(line, "Include"))) {
    // The included lines take effect here, before the rest of the including file, so the place of
    // the include decides which value stays.
    if (*p) read_ctl_file(s, s.prefix + p, out, depth + 1, v);
  } else if ((p = match_keyword(line, "PrivateNet"))) {
    std::int16_t n = 0;
    if (scan_short(p, n)) s.private_net = n;
  }
}

// False means the file could not be found or opened; an include that is too deep or loops is
// reported and still gives true.
bool read_ctl_file(CtlSetup& s, const std::string& name, ConsoleOut& out, int depth, Visiting& v) {
  if (depth >= kMaxIncludeDepth) {
    out.write(format("Include nested too deeply at %s\n", name.c_str()));
    return true;
  }
  const auto path = find_existing(name);
  if (!path) return false;
  const auto id = file_identity(*path);
  if (!id) return false;  // not a regular file that can be read
  if (v.open.count(*id)) {
    out.write(format("Include of %s within itself ignored\n", name.c_str()));
    return true;
  }
  std::FILE* f = std::fopen(path->c_str(), "r");
  if (!f) return false;
  v.open.insert(*id);
  std::string line;
  bool too_long = false;
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // ctl_line works with pointers into line, so line is cleared only afterwards. A nested include
    // has a line of its own.
    if (line.size() >= 3 && line[0] != '%' && line[0] != ';') ctl_line(s, line, out, depth, v);
    line.clear();
    too_long = false;
  };
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') {
      finish();
    } else if (line.size() < kMaxCtlLine && !too_long) {
      // A NUL ends the text of a line, as it would in a C line buffer.
      if (c == '\0') too_long = true; else line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (!line.empty()) finish();
  std::fclose(f);
  v.open.erase(*id);
  return true;
}

// The file to write: an existing one of that name in any case is replaced.
std::string output_path(const std::string& prefix, const char* name) {
  const std::string dos = prefix + name;
  if (auto p = find_existing(dos)) return *p;
  return path_for_create(dos);
}

}  // namespace

// The header takes 2 bytes and each address 12, so the second address starts at 14. The padding
// counts from the size so far, which must not pass 576 or the unsigned difference would wrap. The
// flags say only whether a value was given; the texts themselves are not stored.
std::vector<std::uint8_t> PrmRecord::encode() const {
  LeWriter w;
  w.u8(version);
  w.u8(0);
  for (const auto& a : address) {
    w.i16(a.zone);
    w.i16(a.net);
    w.i16(a.node);
    w.i16(a.point);
    w.u32(0);
  }
  w.zeros(576 - w.size());
  w.u32(netmail ? 1 : 0);
  w.u32(netfile ? 1 : 0);
  w.u32(hold ? 1 : 0);
  w.zeros(604 - w.size());
  w.u32(system ? 1 : 0);
  w.u32(sysop ? 1 : 0);
  w.zeros(kSize - w.size());
  return w.take();
}

// Takes only a buffer of exactly kSize bytes and jumps to the same positions 576 and 604 that
// encode pads to. Any flag other than 0 reads as true.
std::optional<PrmRecord> PrmRecord::decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  LeReader r(bytes.data(), bytes.size());
  PrmRecord p;
  p.version = r.u8();
  r.skip(1);
  for (auto& a : p.address) {
    a.zone = r.i16();
    a.net = r.i16();
    a.node = r.i16();
    a.point = r.i16();
    r.skip(4);
  }
  r.seek(576);
  p.netmail = r.u32() != 0;
  p.netfile = r.u32() != 0;
  p.hold = r.u32() != 0;
  r.seek(604);
  p.system = r.u32() != 0;
  p.sysop = r.u32() != 0;
  return p;
}

std::vector<std::uint8_t> MailSysRecord::encode() const {
  LeWriter w;
  w.u16(node0);
  w.zeros(6);
  w.text(netmail, kPathField);
  w.text(netfile, kPathField);
  w.u16(net0);
  w.u16(node1);
  w.u16(net1);
  return w.take();
}

std::optional<MailSysRecord> MailSysRecord::decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  LeReader r(bytes.data(), bytes.size());
  MailSysRecord m;
  m.node0 = r.u16();
  r.skip(6);
  m.netmail = r.text(kPathField);
  m.netfile = r.text(kPathField);
  m.net0 = r.u16();
  m.node1 = r.u16();
  m.net1 = r.u16();
  return m;
}

bool ctl_read_file(CtlSetup& s, const std::string& name, ConsoleOut& out, int depth) {
  Visiting v;
  return read_ctl_file(s, name, out, depth, v);
}

int ctl_run(const Environment& env, ConsoleOut& out) {
  CtlSetup s;
  // The variable counts only when the current directory has no Sorvath.Cfg, so a local
  // configuration wins over the one it points to.
  if (auto var = env.get("SORVATH"); var && !file_exists("Sorvath.Cfg")) {
    if (auto d = ctl_directory(var->c_str(), out)) s.prefix = *d;
  }
  ctl_read_file(s, s.prefix + "Sorvath.Evt", out);
  ctl_read_file(s, s.prefix + "Sorvath.Cfg", out);

  CtlAddress& a0 = s.prm.address[0];
  // A point address becomes a private net address before the completeness test and both records
  // use it: 2:100/5.7 with private net 900 is written as 2:900/7.
  if (s.private_net > 0 && a0.point != 0) a0 = {a0.zone, s.private_net, a0.point, 0};
  s.prm.system = !s.system.empty();
  s.prm.sysop = !s.sysop.empty();
  s.prm.hold = !s.hold.empty();
  s.prm.netfile = !s.netfile.empty();
  s.prm.netmail = !s.netmail.empty();
  const bool complete = a0.zone != 0 && a0.net != 0 && s.prm.system && s.prm.sysop && s.prm.hold &&
                        s.prm.netfile && s.prm.netmail;

  if (s.prm.system) out.write(format("System: %s\n", s.system.c_str()));
  if (s.prm.sysop) out.write(format("Sysop:  %s\n", s.sysop.c_str()));
  for (const auto& a : s.prm.address) {
    if (a.zone == 0) break;
    out.write(format("Address %hu:%hu/%hu.%hu\n", static_cast<unsigned short>(a.zone),
                     static_cast<unsigned short>(a.net), static_cast<unsigned short>(a.node),
                     static_cast<unsigned short>(a.point)));
  }
  if (s.prm.netmail) out.write(format("Net Mailpath %s\n", s.netmail.c_str()));
  if (s.prm.netfile) out.write(format("Net Filepath %s\n", s.netfile.c_str()));
  out.write("\n");
  auto fail = [&](const char* text) {
    out.write(format("\r\n%s\n", text));
    return 0;
  };
  if (!complete) return fail("Not enough information to establish Netmail session");

  // Each file goes through a temporary name and a rename: a tool reading it beside the
  // mailer never sees half a record.
  const auto prm = s.prm.encode();
  bool created = false;
  // created tells a failed open from a failed write in the message. Sorvath.Prm is finished before
  // Mail.Sys is begun, so it stays in place when the second file fails.
  if (!write_file_atomic(output_path(s.prefix, "Sorvath.Prm"),
                         std::string_view(reinterpret_cast<const char*>(prm.data()), prm.size()), &created))
    return fail(created ? "Could not write control file data to SORVATH.PRM" : "Unable to open SORVATH.PRM");
  out.write("Version 16 Control file successfully written\n");
  out.write("oMMM 1.30 or above is required to use it\n\n");

  MailSysRecord m;
  m.node0 = static_cast<std::uint16_t>(a0.node);
  m.net0 = static_cast<std::uint16_t>(a0.net);
  m.node1 = static_cast<std::uint16_t>(s.prm.address[1].node);
  m.net1 = static_cast<std::uint16_t>(s.prm.address[1].net);
  // Cut one short of the field, which leaves room for a closing NUL after a long path.
  m.netmail = s.netmail.substr(0, MailSysRecord::kPathField - 1);
  m.netfile = s.netfile.substr(0, MailSysRecord::kPathField - 1);
  const auto sys = m.encode();
  if (!write_file_atomic(output_path(s.prefix, "Mail.Sys"),
                         std::string_view(reinterpret_cast<const char*>(sys.data()), sys.size()), &created))
    return fail(created ? "Unable to write data to MAIL.SYS" : "Could not open MAIL.SYS");
  out.write("MAIL.SYS file successfully written\n");
  return 0;
}

int ctl_command(const std::vector<std::string>&, ConsoleOut& out) {
  return ctl_run(Environment::from_process(), out);
}

}  // namespace sv
