// Headless Chromium for the tests that look at a page as a person would:
// kept to this machine, on a fresh profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace teevend::testing {

// The chromium program on PATH, or "" when there is none.
std::string find_chromium();

// A window of the browser: its size in CSS pixels and how many device
// pixels each of them is.
struct BrowserWindow {
  int width = 1200, height = 900;
  int scale = 1;
};

// Runs headless Chromium on the page `page` with `what` (--dump-dom or
// --screenshot=...), kept to this machine: a fresh profile and home in
// `scratch`, no background traffic, every host name unresolvable and any
// connection sent to a closed port here. Its standard output, or nullopt
// (and a failure of the test) when it failed or took over a minute.
std::optional<std::string> chromium(const std::string& browser, const TempDir& scratch,
                                    const std::string& page, const std::string& what,
                                    BrowserWindow window = {});

// How wide the page `page` lays out in `window`, in CSS pixels: the width
// of its whole document, which is more than the window's when the page
// scrolls sideways. It is measured on a copy of the page in `scratch` with a
// script added at its end; nullopt when the browser failed.
std::optional<int> page_width(const std::string& browser, const TempDir& scratch,
                              const std::string& page, BrowserWindow window);

}  // namespace teevend::testing
