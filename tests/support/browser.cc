#include "tests/support/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/child.h"

namespace teevend::testing {

std::string find_chromium() {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/chromium";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::optional<std::string> chromium(const std::string& browser, const TempDir& scratch,
                                    const std::string& page, const std::string& what,
                                    BrowserWindow window) {
  setenv("HOME", scratch.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
  setenv("XDG_CACHE_HOME", scratch.file("cache").c_str(), 1);
  ChildOptions options;
  options.args = {
      "--headless",
      "--no-sandbox",  // as root it runs only so; it loads only our own file
      "--disable-gpu",
      "--user-data-dir=" + scratch.file("profile"),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-client-side-phishing-detection",
      "--host-resolver-rules=MAP * ~NOTFOUND",
      "--proxy-server=127.0.0.1:9",
      "--hide-scrollbars",
      "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
      "--force-device-scale-factor=" + std::to_string(window.scale),
      what,
      "file://" + page};
  options.output_file = scratch.file("stdout");
  options.error_file = scratch.file("stderr");
  Child child(browser, scratch.path(), options);
  int status = child.wait(60'000);
  if (status == -1 || exit_code(status) != 0) {
    ADD_FAILURE() << "chromium " << what << ": status " << status << "\n" << scratch.read("stderr");
    return std::nullopt;
  }
  return scratch.read("stdout");
}

std::optional<int> page_width(const std::string& browser, const TempDir& scratch,
                              const std::string& page, BrowserWindow window) {
  std::string copy = read_file(page);
  const std::size_t end = copy.rfind("</body>");
  if (end == std::string::npos) {
    ADD_FAILURE() << page << " has no </body>";
    return std::nullopt;
  }
  copy.insert(end,
              "<script>document.documentElement.setAttribute('data-page-width', "
              "String(document.documentElement.scrollWidth));</script>\n");
  const std::string measured = scratch.file("measured.html");
  scratch.write("measured.html", copy);
  std::optional<std::string> dom = chromium(browser, scratch, measured, "--dump-dom", window);
  if (!dom) return std::nullopt;
  const std::string key = "data-page-width=\"";
  const std::size_t at = dom->find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the page's width was not measured";
    return std::nullopt;
  }
  return std::atoi(dom->c_str() + at + key.size());
}

}  // namespace teevend::testing
