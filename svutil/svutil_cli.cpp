/*
 * Parses svutil's command line and runs the chosen command. For a compile, the source is read and
 * checked, the block is built in memory, and only then is the output opened and written piece by
 * piece. Each stage that fails prints its own message and returns its exit code. Progress and
 * sizes go to the error output too, so text there does not by itself mean failure.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/source_file.h"
#include "svutil/language_compiler.h"

namespace sv {
namespace {

constexpr const char* kBanner = "Sorvathmail Utility Version 2.60QR\n\n";
constexpr const char* kUsage =
    "To compile a language file:\n\n"
    "    SVUTIL LNG language_file_name output_file_name\n"
    " or\n"
    "    SVUTIL LNG key X language_file_name output_file_name_X\n\n"
    "To patch an .EXE file with a compiled language file\n"
    "    SVUTIL LNG patch exe_file_name compiled_language_file_name\n\n"
    "Examples\n"
    "    SVUTIL LNG english.txt sorvath.lng\n"
    "    SVUTIL LNG patch sv32.exe sorvath.lng\n"
    "    SVUTIL LNG key E language.txt english.lng\n"
    "    SVUTIL LNG key S language.txt startrek.lng\n\n"
    "To compile a MAIL.SYS control file:\n\n"
    "    SVUTIL CTL\n";

bool same_word(const std::string& a, const char* b) { return iequal(a, b); }

int usage(ConsoleOut& out) {
  out.write_error(kUsage);
  return kSvutilUsage;
}


}  // namespace

int lng_compile(const std::string& source, const std::string& output, char key_letter,
                ConsoleOut& out) {
  // Only a regular file is a source: a directory, a FIFO or a device is not opened.
  std::FILE* in = open_regular_file(source);
  if (!in) {
    out.write_error(format("Can not open input file %s\n", source.c_str()));
    return kSvutilBadSource;
  }
  CompiledLanguage lang;
  const int rc = compile_language_file(in, source, key_letter, out, lang);
  std::fclose(in);
  if (rc != 0) return rc;
  // The image is complete before the output is opened, so a source that fails leaves an existing
  // output file as it was. The compiler's own limits do not cover the total size, which is why
  // this can still fail after a clean compile.
  const auto image = write_language_block(lang.data);
  if (!image) {
    out.write_error(format("Required memory exceeds %d bytes available\n",
                           static_cast<int>(kMaxLanguageBlock)));
    return kSvutilBadSource;
  }

  std::FILE* f = std::fopen(output.c_str(), "wb");
  if (!f) {
    out.write_error(format("Can not open output file %s\n", output.c_str()));
    return kSvutilBadOutput;
  }
  using P = BlockImage::Piece;
  struct Step {
    P piece;
    const char* failure;
  };
  // The order must be that of the pieces in the image. Each step starts where the one before
  // ended, so a piece listed too late would make end - begin wrap around to a huge size.
  static constexpr Step kSteps[] = {
      {P::kHeader, "Unable to language file header\n"},
      {P::kMessagePointers, "Unable to write fixup array to output file\n"},
      {P::kTexts, "Unable to write characters to output file\n"},
      {P::kTerminalCount, "Unable to write Terminal Accel Count\n"},
      {P::kTerminalRecords, "Unable to write terminal accel array to output file\n"},
      {P::kMailerCount, "Unable to Write Unattended Accel Count\n"},
      {P::kMailerRecords, "Unable to write terminal accel array to output file\n"},
      {P::kProductHeader, "Unable to write product code header\n"},
      {P::kProductPointers, "Unable to write prdct fixup array to output file\n"},
      {P::kProductTexts, "Unable to write characters to output file\n"},
      {P::kSequenceHeader, "Unable to write ANSI map header\n"},
      {P::kSequenceBytes, "Unable to write ANSI map header\n"},
  };
  const LanguageData& d = lang.data;
  std::size_t begin = 0;
  for (const Step& step : kSteps) {
    const std::size_t end = image->ends[step.piece];
    // With two messages the header ends at 4 and the pointers at 12, so the second step writes the
    // 8 bytes from 4 on. A piece without data, such as the records of an empty key table, has n =
    // 0 and only the flush is tested.
    const std::size_t n = end - begin;
    // Each piece must reach the file before the next: a full disk shows at its piece.
    if ((n && std::fwrite(image->bytes.data() + begin, 1, n, f) != n) || std::fflush(f) != 0) {
      out.write_error(step.failure);
      std::fclose(f);
      return kSvutilBadOutput;
    }
    begin = end;
    // Reached only once the piece has been written and flushed, so a size line is never printed
    // for a piece that failed.
    switch (step.piece) {
      case P::kMessagePointers:
        out.write_error(format("Pointer Table Elements: %d\n", static_cast<int>(d.messages.size())));
        break;
      case P::kTerminalRecords:
        out.write_error(format("Terminal Mode Remap Table Size: %d\n",
                               static_cast<int>(d.terminal_keys.records.size())));
        break;
      case P::kMailerRecords:
        out.write_error(format("Unattended Mode Remap Table Size: %d\n",
                               static_cast<int>(d.mailer_keys.records.size())));
        break;
      case P::kProductPointers:
        out.write_error(format("Product Code Table Size: %d\n", static_cast<int>(d.product_names.size())));
        break;
      case P::kSequenceBytes:
        out.write_error(format("ANSI Translate Table Size: %d\n", static_cast<int>(d.key_sequences.size())));
        break;
      default: break;
    }
  }
  // Closing can still report a write error, so the total size and success wait for it.
  if (std::fclose(f) != 0) {
    out.write_error(format("Unable to properly close output file %s\n", output.c_str()));
    return kSvutilBadOutput;
  }
  out.write_error(format("Size of complete table: %ld\n", static_cast<long>(image->bytes.size())));
  return kSvutilOk;
}

int svutil_main(const std::vector<std::string>& args, ConsoleOut& out, CtlCommand ctl) {
  out.write_error(kBanner);
  if (args.size() >= 2 && same_word(args[1], "CTL") && ctl) return ctl(args, out);
  if (args.size() < 2 || !same_word(args[1], "LNG")) return usage(out);
  // Counts the arguments behind "LNG": args[0] is the program and args[1] the command. "SVUTIL LNG
  // key E language.txt english.lng" has six arguments and four words, which makes args[5] the last
  // valid index.
  const std::size_t words = args.size() - 2;
  if (words == 3 && same_word(args[2], "patch")) return lng_patch(args[3], args[4], out);
  if (words == 4 && same_word(args[2], "key")) {
    // An empty X would yield the character 0, which the compiler takes as no key letter at all. Of
    // a longer X only the first character is used.
    if (args[3].empty()) return usage(out);
    return lng_compile(args[4], args[5], args[3][0], out);
  }
  // Key letter 0 makes every line count and strips nothing from its front. With just two words,
  // "patch" or "key" is taken as a source file name.
  if (words == 2) return lng_compile(args[2], args[3], 0, out);
  return usage(out);
}

}  // namespace sv
