/*
 * Reads package tables by running msiinfo and parsing its tab-separated text. A property lookup
 * exports the whole Property table anew on each call, then scans its rows.
 */
#include "host/platform/install/msi_tables.h"

#include "host/platform/program_runner.h"

namespace tavora::platform {

namespace {

// Empty fields are kept, so columns hold their places: "a", tab, tab, "b" gives three fields, and
// an empty line gives one empty field.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace

// A relative "-x.msi" becomes "./-x.msi"; absolute and empty paths pass unchanged.
std::string packageArgument(const std::string& path) {
  return !path.empty() && path[0] != '/' ? "./" + path : path;
}

std::optional<std::vector<std::vector<std::string>>> readMsiTable(const std::string& msiPath,
                                                                  const std::string& table) {
  if (msiPath.empty()) return std::nullopt;
  const auto r =
      runProgram(kMsiinfoPath, {"export", packageArgument(msiPath), table}, std::chrono::seconds(60), 4u << 20);
  // Truncated output is refused, as a partial table would look like a whole one with rows missing.
  if (r.exitCode != 0 || r.outTruncated) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  int row = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (row++ < 3) continue;  // names, types, table name
    rows.push_back(splitTabs(line));
  }
  return rows;
}

// The first matching row wins. True with an empty value means the property is there but blank;
// false also leaves value empty.
bool readMsiProperty(const std::string& msiPath, const std::string& name, std::string& value) {
  value.clear();
  if (name.empty()) return false;
  const auto rows = readMsiTable(msiPath, "Property");
  if (!rows) return false;
  for (const auto& r : *rows) {
    if (r.size() >= 2 && r[0] == name) {
      value = r[1];
      return true;
    }
  }
  return false;
}

}  // namespace tavora::platform
