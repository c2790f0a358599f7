// What a program of the station tells outside its console: the answer to
// --help and --version, its reports and lists, and where a file it wrote
// lies; the files it is to write, checked before it starts; how far a long
// run is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/status.h"

namespace teevend {

// Writes all of `text` to standard output. A full disk, a pipe nobody reads
// (EPIPE: SIGPIPE is ignored, open_std_descriptors) or any other failure is
// returned ("write standard output: No space left on device"); `*written`
// (when given) is how much of `text` went out before it.
Status write_output(std::string_view text, std::size_t* written = nullptr);

// `name`, relative to the working directory, as an absolute path; `name`
// itself when the working directory cannot be told (it was removed).
std::string absolute_path(const std::string& name);

// Checks that the file `name` can be written as replace_file writes it,
// through scratch names at most `suffix` characters longer beside the file
// it leads to (`*target`, as Files::resolve finds it, its rule on links
// kept): that file is missing or a regular one (EISDIR for a folder, EINVAL
// "write NAME: not a regular file" for a FIFO, a device, a socket), in a
// folder that this process may create files in (ENOENT, ENOTDIR, EACCES),
// and each name short enough for the file system (ENAMETOOLONG); a link
// that may not be followed gives EPERM, and `*target` is then `name`. Asked
// before a program does what it cannot undo; the write checks again.
Status check_target(Files& files, const std::string& name, std::size_t suffix, std::string* target);

// How far a long run is, told on standard error when that is a terminal
// (nothing otherwise): "<what> 5000 of 20000" rewritten in place at most
// twice a second, from half a second into the run on, and the last figures
// on a line of their own when done.
class Progress {
 public:
  // "teevend-registry: tickets issued", of `total`.
  Progress(std::string what, std::size_t total);
  ~Progress();  // done()
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are done.
  void step(std::size_t done);
  // Ends the line, when one was shown: what is said next starts a line of
  // its own. Nothing more is shown.
  void done();

 private:
  void show(std::size_t done);

  std::string what_;
  std::size_t total_;
  bool terminal_;
  std::int64_t next_ns_;
  std::size_t done_ = 0;
  bool shown_ = false;
};

}  // namespace teevend
