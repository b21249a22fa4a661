#pragma once
// The line driver under the serial layer: one open port with a receive and a transmit
// queue of its own, a status word in the classic bit layout, block and one-byte calls,
// line settings from the classic rate codes, DTR, break, flow control and the driver
// information block. What actually carries the bytes is a backend chosen per port.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/keyboard.h"

namespace sv {

// Status word bits.
constexpr std::uint16_t kStatusCarrier = 0x0080;
constexpr std::uint16_t kStatusAlwaysSet = 0x0008;
constexpr std::uint16_t kStatusDataWaiting = 0x0100;
constexpr std::uint16_t kStatusOverrun = 0x0200;
constexpr std::uint16_t kStatusTxRoom = 0x2000;
constexpr std::uint16_t kStatusTxEmpty = 0x4000;

// Flow-control bits as callers hand them to the driver.
constexpr std::uint8_t kFlowTxXon = 0x01;
constexpr std::uint8_t kFlowCtsRts = 0x02;
constexpr std::uint8_t kFlowRxXon = 0x08;

constexpr std::uint16_t kDriverPresent = 0x1954;

// Where the default port listens when no SORVATH_PORT1 is set.
inline constexpr const char* kDefaultPortSpec = "tcp:listen=127.0.0.1:60179";

struct LineFormat {
  std::uint32_t bits_per_second = 0;  // 0: leave the rate alone
  int data_bits = 8;
  char parity = 'N';  // 'N', 'O' or 'E'
  int stop_bits = 1;
};

// A descriptor a backend waits on, and for what (poll() events). data: its POLLIN is
// received line data, which the driver stops asking for while its receive queue is full.
struct LineWatch {
  int fd = -1;
  short events = 0;
  bool data = false;
  bool operator==(const LineWatch&) const = default;
};

// What a backend does: move bytes without blocking and report the line. A backend on
// descriptors touches them only when a poll() found them ready: it lists what it waits
// for in watches() and learns what was found through ready().
class FossilBackend {
 public:
  virtual ~FossilBackend() = default;
  // Prepares the line; false with a reason when it cannot be had.
  virtual bool open(Clock& clock, std::string& error) = 0;
  virtual void close() = 0;
  // Bytes taken from the line (0: none now). Never blocks.
  virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
  // Bytes the line accepted (0: none now). Never blocks.
  virtual std::size_t write(const std::uint8_t* buf, std::size_t n) = 0;
  virtual bool carrier() = 0;
  // Bytes accepted by write that have not reached the far end yet (the OS queue): the
  // transmitter is empty when none are left.
  virtual std::size_t queued() { return 0; }
  // Of those, the bytes still waiting to be sent: the room in the output buffer. On a
  // network line the bytes in flight wait only for the far end's acknowledgement.
  virtual std::size_t unsent() { return queued(); }
  virtual void set_dtr(bool /*high*/) {}
  virtual void set_break(bool /*on*/) {}
  virtual void set_flow(std::uint8_t /*bits*/) {}
  virtual bool set_line(const LineFormat& /*f*/) { return true; }
  // Whether a break, a data format and a rate reach a real line (a network line has none).
  virtual bool has_serial_signals() const { return true; }
  virtual void purge_input() {}
  virtual void purge_output() {}
  // Whether everything that moves on the line shows on the descriptors of watches(), so
  // a wait may sleep on them until one is ready (a line in memory has none to wake it).
  virtual bool wakes_by_poll() const { return false; }
  // Descriptors to poll now (appended to out). None: read and write are always tried.
  virtual void watches(std::vector<LineWatch>& /*out*/) const {}
  // What a poll() found on one of the watched descriptors.
  virtual void ready(int /*fd*/, short /*revents*/) {}
  // Keeps the line going between calls (ringing, guard times, dial time-outs).
  virtual void service() {}
  // Whether the backend uses standard input itself (then the keyboard is not read).
  virtual bool uses_stdin() const { return false; }
  // A network connection: full duplex at whatever pace the network gives, with no modem
  // between that could mind a protocol sending both ways at once.
  virtual bool network_link() const { return false; }
  // Why the last dial of the line's own modem failed, in words (empty: no reason known).
  virtual std::string dial_failure() const { return {}; }
  // Text for the information block's identification.
  virtual std::string name() const = 0;
  // Where the line can be reached from outside (a listening address), or empty.
  virtual std::string local_address() const { return {}; }
  // Whether a connect can be followed by the noise of a modem's protocol negotiation. A
  // virtual modem negotiates nothing: what comes after its CONNECT is the caller's data.
  virtual bool connect_noise_possible() const { return true; }
  // The descriptor that carries the call (device or connection), for a program that is
  // handed the line; -1 when there is none.
  virtual int line_fd() const { return -1; }
};

// Builds the backend a port description names, or nullptr with a reason. Descriptions:
//   /dev/PATH[,carrier=always]       serial device
//   tcp:[listen=HOST:PORT][,dial][,telnet][,rate=N]  virtual Hayes modem over TCP
//   stdio                            the call stands on standard input and output
// The rate the TCP line's CONNECT shows without ",rate=N": the fastest serial rate, so
// that estimates are of the right order and no rate limit holds a protocol back.
inline constexpr std::uint32_t kTcpDefaultRate = 115200;
std::unique_ptr<FossilBackend> make_fossil_backend(const std::string& description, std::string& error);
std::unique_ptr<FossilBackend> make_serial_device_backend(const std::string& description, std::string& error);
std::unique_ptr<FossilBackend> make_tcp_modem_backend(const std::string& description, std::string& error);
std::unique_ptr<FossilBackend> make_stdio_backend();

// The port description for port n (0-based): SORVATH_PORT<n+1>, else the default for
// the first port, else empty.
std::string fossil_port_spec(const Environment& env, std::uint16_t port);
// Some port of the environment is a call on standard input and output (then nothing but
// the call may reach standard output from the start).
bool environment_names_stdio_line(const Environment& env);

// The driver information block as the driver fills it.
struct FossilDriverInfo {
  std::uint8_t majver = 5;
  std::uint8_t minver = 0;
  std::string ident;
  std::uint16_t ibufr = 0, ifree = 0, obufr = 0, ofree = 0;
  std::uint8_t swidth = 80, sheight = 25, baud = 0;
};

class FossilDriver {
 public:
  static constexpr std::size_t kQueueSize = 4096;

  FossilDriver();
  ~FossilDriver();
  FossilDriver(const FossilDriver&) = delete;
  FossilDriver& operator=(const FossilDriver&) = delete;

  // A backend to use at the next initialisation instead of the one the environment
  // names (tests, and tools that built one themselves).
  void attach(std::unique_ptr<FossilBackend> backend);

  // Opens the port; kDriverPresent when it stands, else 0 (the reason in last_error).
  // Re-initialising the open port keeps it; another port replaces it.
  std::uint16_t init(std::uint16_t port, const Environment& env, Clock& clock,
                     std::atomic<std::uint8_t>* ctrl_c);
  void deinit();
  bool is_open() const { return backend_ != nullptr; }
  const std::string& last_error() const { return error_; }
  FossilBackend* backend() { return backend_.get(); }
  // Whether break, data format and rate mean anything on the open line.
  bool has_serial_signals() const { return backend_ && backend_->has_serial_signals(); }

  std::uint16_t status();
  // Whether the transmit queue has room now, from what is known (no look at the line).
  bool tx_room() const { return backend_ && tx_len_ < kQueueSize; }
  // Whether received bytes wait in the queue now (no look at the line).
  bool input_queued() const { return rx_len_ > 0; }
  // One byte without waiting: 1 accepted, 0 refused. more_follows: the caller sends the
  // next byte of its run at once, so this one may wait in the queue for it.
  std::uint16_t send_nowait(std::uint8_t b, bool more_follows = false);
  // The next byte without taking it, 0xFFFF when none.
  std::uint16_t peek();
  // Takes the next byte, waiting (with short sleeps) until one comes.
  std::uint16_t read_wait();
  std::uint16_t read_block(std::uint8_t* buf, std::uint16_t n);
  std::uint16_t write_block(const std::uint8_t* buf, std::uint16_t n);
  void purge_input();
  void purge_output();
  void set_dtr(bool high);
  void set_break(bool on);
  std::uint16_t set_flow(std::uint8_t bits);
  // Classic line control: rate code in the top three bits, format in the low five.
  std::uint16_t set_line_classic(std::uint8_t code);
  // Extended line control: rate code, word length (2 = 7 bits, 3 = 8), stop bits
  // (0 one, 1 two), parity (0 none, 1 odd, 2 even).
  std::uint16_t set_line_extended(std::uint8_t rate_code, std::uint8_t word, std::uint8_t stop,
                                  std::uint8_t parity);
  FossilDriverInfo info();

  // Keyboard calls: next key or 0xFFFF; the next key, waiting. After a stop signal the
  // line shows no carrier, so that a call in progress ends as a lost one.
  std::uint16_t key_peek();
  std::uint16_t key_read();
  Keyboard& keyboard() { return keyboard_; }

  // What the line waits on now; the number changes whenever the list does.
  const std::vector<LineWatch>& line_watches() const { return watch_; }
  std::uint64_t watch_generation() const { return watch_generation_; }
  // A poll() of the idle step found a line descriptor ready: the driver moves what it can.
  void note_ready(int fd, short revents);
  // The keyboard's descriptor once it is open, else -1.
  int keyboard_fd() const { return keyboard_.fd(); }

  // The descriptor that carries the call, for a program that takes the line (-1: none).
  // What is queued goes out first and the terminal is given back; the line stays open
  // and untouched until take_back_line.
  int lend_line();
  void take_back_line();

  // Rates behind the rate codes (0 when the code names none).
  static std::uint32_t classic_rate(std::uint8_t code);
  static std::uint32_t extended_rate(std::uint8_t code);

 private:
  // Moves bytes between the queues and the backend as far as each side allows. polled:
  // a poll() has just reported on the descriptors, so none is made here.
  void pump(bool polled = false);
  void poll_line();
  void push_out();
  void pull_in();
  void refresh_watches();
  // Whether a status request may be answered from what is known (bytes are queued and
  // the line was looked at within the last millisecond).
  bool recently_pumped() const;
  void look_at_backend_queue();

  std::unique_ptr<FossilBackend> pending_;
  std::unique_ptr<FossilBackend> backend_;
  std::uint16_t port_ = 0;
  Clock* clock_ = nullptr;
  std::atomic<std::uint8_t>* ctrl_c_ = nullptr;
  std::string error_;
  std::vector<std::uint8_t> rx_, tx_;  // rings
  std::size_t rx_head_ = 0, rx_len_ = 0, tx_head_ = 0, tx_len_ = 0;
  bool overrun_ = false;
  std::vector<LineWatch> watch_, backend_watch_;
  std::uint64_t watch_generation_ = 0;
  std::int64_t pumped_ms_ = -1;
  bool queue_filled_ = false;
  // A program has the line (lend_line): the driver neither reads nor watches it.
  bool lent_ = false;
  // What the backend had accepted and not yet sent at the last look.
  std::size_t backend_queued_ = 0;
  // Bytes went to the backend since its queue was last asked for, and when that was.
  bool wrote_ = false;
  std::int64_t queue_look_ms_ = -1;
  std::uint8_t last_rate_code_ = 0;
  std::string ident_;
  Keyboard keyboard_;
  // The keyboard is opened at its first use, so a line opened without anyone reading
  // keys leaves the terminal as it was.
  bool keyboard_wanted_ = false;
  // A stop signal shows once as a Ctrl-C key, so that every wait for a key ends.
  bool stop_key_given_ = false;
  bool stop_key_due() const;
  void open_keyboard();
};

}  // namespace sv
