/*
 * Builds the argument list for a headless browser run, fixed switches first, then the caller's
 * extras, then the page address.
 */
#include "support/chromium.h"

namespace testsupport {

std::vector<std::string> chromiumArgs(const TempDir& profile, const std::string& url,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> a = {kChromium,
                                "--headless",
                                "--disable-gpu",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + profile.path().string()};
  // Chromium refuses to start with its sandbox when run as root, as tests in a container often
  // are.
  if (runningAsRoot()) a.push_back("--no-sandbox");
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(url);
  return a;
}

}  // namespace testsupport
