#include "host/update/msi_package.h"

#include "host/platform/program_runner.h"
#include "host/string_util.h"

namespace tavora {

bool readMsiProperty(const std::wstring& msiPath, const std::string& name, std::string& value) {
  value.clear();
  std::string path = wideToUtf8(msiPath);
  if (path.empty() || name.empty()) return false;
  if (path[0] != '/') path = "./" + path;  // never read as an option
  const auto r = platform::runProgram(kMsiinfoPath, {"export", path, "Property"}, std::chrono::seconds(60),
                                      4u << 20);
  if (r.exitCode != 0 || r.outTruncated) return false;
  // Tab-separated rows after three header rows (names, types, table name).
  size_t start = 0;
  int row = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (row++ < 3) continue;
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(0, tab, name) == 0 && tab == name.size()) {
      value = line.substr(tab + 1);
      return true;
    }
  }
  return false;
}

}  // namespace tavora
