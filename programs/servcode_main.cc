// teevend-servcode: sets the station's service code. Reads the code from
// standard input (on a terminal twice, without echo) and stores its hash as
// `servcode` in TEEVEND.CFG in the working directory.
#include <sodium.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/program_io.h"
#include "platform/secret.h"
#include "platform/stop.h"
#include "programs/cli.h"
#include "settings/servcode.h"
#include "settings/settings.h"

namespace {

void say(const std::string& text) {
  teevend::write_diagnostic("teevend-servcode: " + text + "\n", teevend::Priority::error);
}

void wipe(std::optional<std::string>& s) {
  if (!s) return;
  sodium_memzero(s->data(), s->size());
  s->clear();
}

// A line as read, less a trailing "\r" (a line typed or sent with DOS line ends).
void strip_cr(std::optional<std::string>& s) {
  if (s && !s->empty() && s->back() == '\r') s->pop_back();
}

const char kNotSixDigits[] =
    "the service code must be exactly six digits (0-9); nothing was changed";

}  // namespace

int main(int argc, char** argv) {
  if (!teevend::open_std_descriptors()) return 2;
  teevend::ignore_file_size_signal();
  if (std::optional<int> done = teevend::take_command_line(teevend::kServcodeProgram, argc, argv)) {
    return *done;
  }

  // On a terminal the code is asked for twice, without echo; from a pipe it
  // is one line.
  bool terminal = teevend::stdin_is_terminal();
  std::optional<std::string> code =
      teevend::read_secret_line(terminal ? "Service code (six digits): " : "");
  strip_cr(code);
  if (!code || !teevend::is_six_digits(*code)) {
    wipe(code);
    say(kNotSixDigits);
    return 2;
  }
  if (terminal) {
    std::optional<std::string> again = teevend::read_secret_line("Again: ");
    strip_cr(again);
    bool same = again && *again == *code;
    wipe(again);
    if (!same) {
      wipe(code);
      say("the two entries differ; nothing was changed");
      return 2;
    }
  }

  std::optional<std::string> hash = teevend::hash_servcode(*code);
  wipe(code);
  if (!hash) {
    say("could not hash the service code (out of memory?); nothing was changed");
    return 1;
  }

  std::unique_ptr<teevend::Files> files = teevend::make_posix_files();
  // Held until the outcome is reported, so that no other run changes the
  // code in between.
  std::unique_ptr<teevend::Lock> lock;
  teevend::Status st = teevend::lock_servcode(*files, &lock);
  if (st.code == EWOULDBLOCK) {
    say(std::string("another teevend-servcode is storing a code in ") + teevend::kSettingsFile +
        "; nothing was changed");
    return 1;
  }
  if (st.ok()) st = teevend::store_servcode(*files, *hash);
  if (!st.ok()) {
    say(std::string("could not write ") + teevend::kSettingsFile + ": " + st.what);
    return 1;
  }
  say("service code stored in " + teevend::absolute_path(teevend::kSettingsFile));
  return 0;
}
