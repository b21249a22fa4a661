// Bark request packets as a requester sends them: the reader and the request line made
// of what it read, then the whole answering machine over a line that carries the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/bark.h"
#include "session/bark_codec.h"
#include "session/session.h"
#include "tests/fuzz/fuzz_session_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::BarkRequestReader reader;
  for (std::size_t i = 0; i < size; ++i) {
    const auto step = reader.feed(data[i]);
    if (reader.text().size() > sv::kBarkTextMax) std::abort();
    if (step == sv::BarkRequestReader::Step::good) {
      const auto line = sv::convert_bark_request(reader.text());
      if (line && (line->size() > sv::kBarkRequestLineMax || line->empty())) std::abort();
      if (line)
        for (char c : *line)
          if (static_cast<unsigned char>(c) < 0x20 && c != ' ') std::abort();
    }
    if (step != sv::BarkRequestReader::Step::more) reader.reset();
  }
  if (sv::parse_request_file_line(std::string(reinterpret_cast<const char*>(data), size)) &&
      size > 0 && data[0] == ';')
    std::abort();

  sv::fuzz::Bench b(data, size, 60'000);
  sv::Session s;
  const int r = sv::receive_bark_requests(b.ctx, s);
  if (r != 0 && r != -3 && r != -9) std::abort();
  sv::fossil_deinit(b.ctx);
  return 0;
}
