// Placeholder ends until the protocol lands.
#include "session/transfer/xmodem.h"

namespace sv {

// The parameters are unnamed because nothing reads them: neither the session nor the line is
// touched, and a caller gets the same result for every input.
int xmodem_receive(Context&, XmodemSession&, const std::string&, const char*) { return kXmodemNoFile; }
int xmodem_receive_started(Context&, XmodemSession&, const std::string&, const char*) { return kXmodemNoFile; }
int xmodem_send(Context&, XmodemSession&, const std::string&, const char*) { return kXmodemNoFile; }
int telink_send(Context&, XmodemSession&, const std::string&, const char*) { return kXmodemNoFile; }
int xmodem_send_with_header(Context&, XmodemSession&, const std::string&, const char*, std::uint8_t) {
  return kXmodemNoFile;
}
int batch_receive(Context&, XmodemSession&, const std::string&) { return kXmodemNoFile; }
int batch_send(Context&, XmodemSession&, const char*) { return kXmodemNoFile; }
// Fails without writing to the string, so the caller's name keeps what it held before.
int receive_file_name(Context&, std::string&) { return kXmodemNameFailed; }
int send_file_name(Context&, const std::string&) { return kXmodemNameFailed; }
// The result is eleven blanks whatever the name, so callers can index it as a fixed-width field.
std::string exchange_name_of(const std::string&) { return std::string(11, ' '); }
std::string file_name_of_exchange(const std::string&) { return {}; }
int sealink_window_size(std::uint32_t, bool) { return 2; }

}  // namespace sv
