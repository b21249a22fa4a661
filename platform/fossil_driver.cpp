#include "platform/fossil_driver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/signals.h"

namespace sv {

std::unique_ptr<FossilBackend> make_fossil_backend(const std::string& description, std::string& error) {
  if (description.empty()) {
    error = "no port description";
    return nullptr;
  }
  if (description == "stdio") return make_stdio_backend();
  if (description.rfind("tcp:", 0) == 0) return make_tcp_modem_backend(description.substr(4), error);
  if (description[0] == '/') return make_serial_device_backend(description, error);
  error = "unknown port description \"" + description + "\"";
  return nullptr;
}

std::string fossil_port_spec(const Environment& env, std::uint16_t port) {
  if (auto v = env.get("SORVATH_PORT" + std::to_string(port + 1u))) return *v;
  if (port == 0) return kDefaultPortSpec;
  return {};
}

bool environment_names_stdio_line(const Environment& env) {
  for (unsigned n = 1; n <= 64; ++n)
    if (env.get("SORVATH_PORT" + std::to_string(n)) == std::optional<std::string>("stdio")) return true;
  return false;
}

FossilDriver::FossilDriver() : rx_(kQueueSize), tx_(kQueueSize) {}

FossilDriver::~FossilDriver() { deinit(); }

void FossilDriver::attach(std::unique_ptr<FossilBackend> backend) { pending_ = std::move(backend); }

std::uint16_t FossilDriver::init(std::uint16_t port, const Environment& env, Clock& clock,
                                 std::atomic<std::uint8_t>* ctrl_c) {
  clock_ = &clock;
  ctrl_c_ = ctrl_c;
  if (backend_ && port == port_) return kDriverPresent;
  // One line at a time: another port replaces the one that is open.
  if (backend_) deinit();
  error_.clear();
  std::unique_ptr<FossilBackend> b = std::move(pending_);
  if (!b) b = make_fossil_backend(fossil_port_spec(env, port), error_);
  if (!b) return 0;
  if (!b->open(clock, error_)) return 0;
  backend_ = std::move(b);
  port_ = port;
  ident_.clear();
  rx_head_ = rx_len_ = tx_head_ = tx_len_ = 0;
  overrun_ = false;
  keyboard_wanted_ = !backend_->uses_stdin();
  refresh_watches();
  return kDriverPresent;
}

void FossilDriver::deinit() {
  if (!backend_) return;
  pump();
  backend_->close();
  backend_.reset();
  lent_ = false;
  keyboard_.close();
  keyboard_wanted_ = false;
  rx_head_ = rx_len_ = tx_head_ = tx_len_ = 0;
  refresh_watches();
}

void FossilDriver::poll_line() {
  if (backend_watch_.empty()) return;
  pollfd fds[8];
  std::size_t n = std::min<std::size_t>(watch_.size(), 8);
  for (std::size_t i = 0; i < n; ++i) fds[i] = {watch_[i].fd, watch_[i].events, 0};
  if (::poll(fds, n, 0) <= 0) return;
  for (std::size_t i = 0; i < n; ++i)
    if (fds[i].revents) backend_->ready(fds[i].fd, fds[i].revents);
}

// The transmit queue goes to the backend in as few calls as the ring allows.
void FossilDriver::push_out() {
  while (tx_len_ > 0) {
    std::size_t run = std::min(tx_len_, kQueueSize - tx_head_);
    std::size_t n = backend_->write(&tx_[tx_head_], run);
    if (n > 0) wrote_ = true;
    tx_head_ = (tx_head_ + n) % kQueueSize;
    tx_len_ -= n;
    if (tx_len_ == 0) tx_head_ = 0;
    if (n < run) break;
  }
}

// An empty queue starts again at its first byte, so one call can fill all of it.
void FossilDriver::pull_in() {
  if (rx_len_ == 0) rx_head_ = 0;
  while (rx_len_ < kQueueSize) {
    std::size_t tail = (rx_head_ + rx_len_) % kQueueSize;
    std::size_t run = std::min(kQueueSize - rx_len_, kQueueSize - tail);
    std::size_t n = backend_->read(&rx_[tail], run);
    rx_len_ += n;
    if (n < run) break;
  }
  queue_filled_ = rx_len_ == kQueueSize && !backend_watch_.empty();
}

void FossilDriver::refresh_watches() {
  backend_watch_.clear();
  if (backend_ && !lent_) backend_->watches(backend_watch_);
  // One entry per descriptor (standard input and output may be one socket), and no
  // asking for data the queue has no room for.
  std::vector<LineWatch> merged;
  for (LineWatch w : backend_watch_) {
    if (w.data && rx_len_ >= kQueueSize) w.events = static_cast<short>(w.events & ~(POLLIN | POLLRDHUP));
    auto it = std::find_if(merged.begin(), merged.end(), [&](const LineWatch& m) { return m.fd == w.fd; });
    if (it == merged.end()) {
      merged.push_back(w);
    } else {
      it->events = static_cast<short>(it->events | w.events);
      it->data = it->data || w.data;
    }
  }
  if (merged != watch_) {
    watch_ = std::move(merged);
    ++watch_generation_;
  }
}

void FossilDriver::pump(bool polled) {
  // While a program has the line, its descriptors are the program's alone.
  if (!backend_ || lent_) return;
  // After a read that filled the whole queue the line is known to hold more: no poll
  // is needed to learn that.
  if (!polled && !queue_filled_) poll_line();
  queue_filled_ = false;
  backend_->service();
  push_out();
  pull_in();
  refresh_watches();
  look_at_backend_queue();
  if (clock_) pumped_ms_ = clock_->monotonic_ms();
}

// Asking the system for its output queue costs a call: asked after every write, while
// something was left, and otherwise once a millisecond (for what the backend sends of
// its own, such as a negotiation reply). Lines without descriptors are always asked.
void FossilDriver::look_at_backend_queue() {
  const std::int64_t now = clock_ ? clock_->monotonic_ms() : -1;
  if (!wrote_ && backend_queued_ == 0 && !backend_watch_.empty() && now >= 0 && now == queue_look_ms_) return;
  backend_queued_ = backend_->queued();
  wrote_ = false;
  queue_look_ms_ = now;
}

bool FossilDriver::recently_pumped() const {
  // Lines without descriptors cost nothing to look at: always look.
  if (backend_watch_.empty() || !clock_) return false;
  return pumped_ms_ >= 0 && clock_->monotonic_ms() - pumped_ms_ < 1;
}

void FossilDriver::note_ready(int fd, short revents) {
  if (!backend_ || lent_) return;
  backend_->ready(fd, revents);
  pump(true);
}

std::uint16_t FossilDriver::status() {
  if (!backend_) return kStatusAlwaysSet;
  // Callers ask for the status around every byte they take: the line need not be looked
  // at more than once a millisecond for that (reads look whenever the queue is empty,
  // and the idle step hands over whatever arrives).
  // A queue that came back full from the line has more waiting there: fetched without
  // a poll.
  if (!recently_pumped() || (rx_len_ == 0 && queue_filled_)) pump();
  std::uint16_t s = kStatusAlwaysSet;
  if (backend_->carrier() && stop_signal() == 0) s |= kStatusCarrier;
  if (rx_len_ > 0) s |= kStatusDataWaiting;
  if (overrun_) s |= kStatusOverrun;
  if (tx_len_ < kQueueSize) s |= kStatusTxRoom;
  if (tx_len_ == 0 && backend_queued_ == 0) s |= kStatusTxEmpty;
  return s;
}

std::uint16_t FossilDriver::send_nowait(std::uint8_t b, bool more_follows) {
  if (!backend_) return 0;
  if (tx_len_ >= kQueueSize) pump();
  if (tx_len_ >= kQueueSize) return 0;
  tx_[(tx_head_ + tx_len_) % kQueueSize] = b;
  ++tx_len_;
  // A byte at a time would cost a system call each: a run of bytes goes out together
  // with its last one (or when the queue is full).
  if (more_follows && tx_len_ < kQueueSize) return 1;
  push_out();
  refresh_watches();
  pumped_ms_ = -1;  // the next status looks at what the line holds now
  return 1;
}

std::uint16_t FossilDriver::peek() {
  if (rx_len_ == 0) pump();
  if (rx_len_ == 0) return 0xFFFF;
  return rx_[rx_head_];
}

std::uint16_t FossilDriver::read_wait() {
  for (;;) {
    if (rx_len_ == 0) pump();
    if (rx_len_ > 0) {
      std::uint8_t b = rx_[rx_head_];
      rx_head_ = (rx_head_ + 1) % kQueueSize;
      --rx_len_;
      return b;
    }
    if (!backend_ || !clock_) return 0xFFFF;
    clock_->sleep_ms(1);
  }
}

// Served from the queue in memory; the line is looked at only when the queue is empty.
std::uint16_t FossilDriver::read_block(std::uint8_t* buf, std::uint16_t n) {
  if (rx_len_ == 0) pump();
  std::size_t got = 0;
  while (got < n && rx_len_ > 0) {
    std::size_t run = std::min({static_cast<std::size_t>(n) - got, rx_len_, kQueueSize - rx_head_});
    std::copy_n(&rx_[rx_head_], run, buf + got);
    got += run;
    rx_head_ = (rx_head_ + run) % kQueueSize;
    rx_len_ -= run;
  }
  if (rx_len_ == 0) {
    overrun_ = false;
    rx_head_ = 0;
  }
  if (got > 0 && rx_len_ + got >= kQueueSize) refresh_watches();  // room again: ask for data
  return static_cast<std::uint16_t>(got);
}

std::uint16_t FossilDriver::write_block(const std::uint8_t* buf, std::uint16_t n) {
  if (!backend_) return 0;
  std::size_t took = 0;
  for (;;) {
    // With nothing queued ahead, the block goes to the line straight from the caller.
    if (tx_len_ == 0 && took < n) {
      const std::size_t direct = backend_->write(buf + took, n - took);
      if (direct > 0) wrote_ = true;
      took += direct;
    }
    while (took < n && tx_len_ < kQueueSize) {
      std::size_t tail = (tx_head_ + tx_len_) % kQueueSize;
      std::size_t run = std::min({static_cast<std::size_t>(n) - took, kQueueSize - tx_len_, kQueueSize - tail});
      std::copy_n(buf + took, run, &tx_[tail]);
      took += run;
      tx_len_ += run;
    }
    std::size_t before = tx_len_;
    push_out();
    // The line may have taken some of the queue: fill it again while that helps.
    if (took == n || tx_len_ == before) break;
  }
  refresh_watches();
  pumped_ms_ = -1;  // the next status looks at what the line holds now
  return static_cast<std::uint16_t>(took);
}

void FossilDriver::purge_input() {
  if (backend_) backend_->purge_input();
  rx_head_ = rx_len_ = 0;
  overrun_ = false;
  refresh_watches();
}

void FossilDriver::purge_output() {
  tx_head_ = tx_len_ = 0;
  pumped_ms_ = -1;
  if (backend_) backend_->purge_output();
}

void FossilDriver::set_dtr(bool high) {
  if (!backend_) return;
  pumped_ms_ = -1;
  if (!high) {
    // What was queued goes out before the line drops, as with a UART that is emptied.
    pump();
  }
  backend_->set_dtr(high);
}

void FossilDriver::set_break(bool on) {
  if (backend_) backend_->set_break(on);
}

std::uint16_t FossilDriver::set_flow(std::uint8_t bits) {
  if (backend_) backend_->set_flow(bits);
  return 0;
}

std::uint32_t FossilDriver::classic_rate(std::uint8_t code) {
  static constexpr std::uint32_t kRates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
  return kRates[(code >> 5) & 7];
}

std::uint32_t FossilDriver::extended_rate(std::uint8_t code) {
  switch (code) {
    case 0x00: return 110;
    case 0x01: return 150;
    case 0x02: return 300;
    case 0x03: return 600;
    case 0x04: return 1200;
    case 0x05: return 2400;
    case 0x06: return 4800;
    case 0x07: return 9600;
    case 0x08: return 19200;
    case 0x81: return 38400;
    case 0x82: return 57600;
    case 0x83: return 76800;
    case 0x84: return 115200;
    default: return 0;
  }
}

std::uint16_t FossilDriver::set_line_classic(std::uint8_t code) {
  LineFormat f;
  f.bits_per_second = classic_rate(code);
  f.data_bits = 5 + (code & 3);
  f.stop_bits = (code & 0x04) ? 2 : 1;
  switch (code & 0x18) {
    case 0x08: f.parity = 'O'; break;
    case 0x18: f.parity = 'E'; break;
    default: f.parity = 'N'; break;
  }
  last_rate_code_ = code;
  if (backend_ && !backend_->set_line(f)) return 0;
  return status();
}

std::uint16_t FossilDriver::set_line_extended(std::uint8_t rate_code, std::uint8_t word, std::uint8_t stop,
                                              std::uint8_t parity) {
  LineFormat f;
  f.bits_per_second = extended_rate(rate_code);
  f.data_bits = 5 + (word & 3);
  f.stop_bits = stop ? 2 : 1;
  f.parity = parity == 1 ? 'O' : parity == 2 ? 'E' : 'N';
  last_rate_code_ = rate_code;
  if (f.bits_per_second == 0) return 0;
  if (backend_ && !backend_->set_line(f)) return 0;
  return status();
}

FossilDriverInfo FossilDriver::info() {
  pump();
  FossilDriverInfo i;
  if (ident_.empty() || !backend_) ident_ = "Sorvath line driver " + std::string(backend_ ? backend_->name() : "(closed)") + " V1.00";
  i.ident = ident_;
  i.ibufr = static_cast<std::uint16_t>(kQueueSize);
  i.ifree = static_cast<std::uint16_t>(kQueueSize - rx_len_);
  i.obufr = static_cast<std::uint16_t>(kQueueSize);
  std::size_t pending = tx_len_ + (backend_ ? backend_->unsent() : 0);
  i.ofree = static_cast<std::uint16_t>(pending >= kQueueSize ? 0 : kQueueSize - pending);
  i.baud = last_rate_code_;
  return i;
}

int FossilDriver::lend_line() {
  if (!backend_) return -1;
  // What is queued goes out first; nothing more is read, so what the far side sends next
  // is the program's.
  push_out();
  rx_head_ = rx_len_ = tx_head_ = tx_len_ = 0;
  keyboard_.close();
  keyboard_wanted_ = !backend_->uses_stdin();
  lent_ = true;
  refresh_watches();
  return backend_->line_fd();
}

void FossilDriver::take_back_line() {
  // Whatever the program left unread is its business, not the next session's.
  rx_head_ = rx_len_ = 0;
  overrun_ = false;
  lent_ = false;
  pumped_ms_ = -1;
  refresh_watches();
}

void FossilDriver::open_keyboard() {
  if (!keyboard_wanted_) return;
  keyboard_wanted_ = false;
  keyboard_.open(STDIN_FILENO, clock_, ctrl_c_);
}

constexpr std::uint16_t kCtrlCKey = 0x2E03;

bool FossilDriver::stop_key_due() const { return !stop_key_given_ && stop_signal() != 0; }

std::uint16_t FossilDriver::key_peek() {
  if (stop_key_due()) return kCtrlCKey;
  open_keyboard();
  return keyboard_.peek();
}

std::uint16_t FossilDriver::key_read() {
  if (stop_key_due()) {
    stop_key_given_ = true;
    return kCtrlCKey;
  }
  open_keyboard();
  return keyboard_.read();
}


}  // namespace sv
