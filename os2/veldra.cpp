#include "os2/veldra.h"

namespace sv {

namespace {

constexpr const char* kUsage[] = {
    "\n",
    "Syntax:  VELDRA action [params]\n\n",
    "Valid Actions:\n\n",
    "    MINIMIZE\n", "    MAXIMIZE\n", "    RESTORE\n", "    HIDE\n", "    SHOW\n",
    "    MOVE x y\n", "    SIZE w h\n", "    FLASHON\n", "    FLASHOFF\n", "    ACTIVATE\n",
    "    DEACTIVATE\n", "    TOP\n", "    BOTTOM\n", "    SLEEP ms\n",
    "\n",
};

// The command that started veldrapm had to fit a buffer of this many characters with its
// terminating NUL; a longer argument text is refused rather than cut.
constexpr std::size_t kCommandBuffer = 512;

void print_usage(VeldraHost& host) {
  for (const char* s : kUsage) host.print(s);
}

}  // namespace

std::string veldra_argument_text(const std::vector<std::string>& argv) {
  std::string text;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::vector<std::string> split_at_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

int veldra_run(const std::vector<std::string>& argv, const std::string& veldrapm, VeldraHost& host) {
  const std::string text = veldra_argument_text(argv);
  if (text.empty()) {
    print_usage(host);
    return 0;
  }
  const ParentWindow win = host.find_parent_window();
  if (win.status == ParentWindow::Status::kNoEntry) {
    host.print("No switch list entry for the parent process.\n");
    return 0;
  }
  if (win.status == ParentWindow::Status::kNoWindow) {
    host.print("No window associated with the parent process.\n");
    return 0;
  }
  // "DETACH veldrapm <window> <text> 2>NUL" and its NUL had to fit the command buffer.
  const std::size_t length = std::string("DETACH veldrapm ").size() + win.name.size() + 1 +
                             text.size() + std::string(" 2>NUL").size();
  if (length + 1 > kCommandBuffer) {
    print_usage(host);
    return 0;
  }
  // No command processor: the words go to veldrapm as separate arguments, so nothing in
  // them is ever run as a command.
  std::vector<std::string> child{veldrapm, win.name};
  for (auto& w : split_at_blanks(text)) child.push_back(std::move(w));
  host.start_detached(child);
  return 0;
}

}  // namespace sv
