/*
 * Looks for xdg-open on PATH first, then runs it on a detached thread, so a failed run is logged
 * and never reaches the caller.
 */
#include "dashboard/browser_opener.h"

#include "os/logger.h"
#include "os/process.h"
#include "os/program_lookup.h"

#include <string_view>
#include <thread>

namespace ze::dashboard {

namespace {
constexpr std::string_view opener = "xdg-open";
}  // namespace

void openInBrowser(const std::string& url) {
  if (!os::lookPath(opener)) {
    os::logger::logf("No {} on PATH; open the address above by hand", opener);
    return;
  }
  // Copies the url, since the thread can outlive the caller's string.
  std::thread([url] {
    if (auto ran = os::run({.Program = std::string(opener), .Args = {url}}); !ran)
      os::logger::logf("{} failed: {}", opener, ran.error().message());
  }).detach();
}

}  // namespace ze::dashboard
