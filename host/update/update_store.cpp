/*
 * Keeps the record of a downloaded installer waiting to be applied, and decides whether that
 * record still counts as an update. Writing stores path, hash and version as JSON in the Updates
 * folder. Reading treats the stored text as a claim to check: it keeps just the file name,
 * rebuilds the path inside the Updates folder, and compares the version with the running build.
 * The functions hold no state in memory, so the file on disk is what links one call to the next.
 */
#include "host/update/update_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/data_dir.h"
#include "host/hostlog.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/string_util.h"

namespace tavora {

namespace {

constexpr uint64_t kMaxPendingBytes = 64 * 1024;

// The characters strtoll skips in the C locale, so the digit check in splitVersion looks at the
// place where the conversion will begin.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// An empty part counts as 0, so "1..3" gives {1, 0, 3} and an empty text gives {0}. "1.22-beta"
// gives {1, 0}, while "1.beta" gives nullopt.
std::optional<std::vector<int64_t>> splitVersion(const std::string& text) {
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) {
      parts.push_back(0);
    } else {
      size_t i = 0;
      while (i < part.size() && isBlank(part[i])) ++i;
      size_t digits = i;
      if (digits < part.size() && (part[digits] == '+' || part[digits] == '-')) ++digits;
      if (digits >= part.size() || part[digits] < '0' || part[digits] > '9') return std::nullopt;
      // strtoll leaves errno alone on success, so an old ERANGE would otherwise reject a good
      // number.
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(part.c_str() + i, &end, 10);
      if (errno == ERANGE) return std::nullopt;
      // A NUL inside the part is text the number did not use, not its end.
      parts.push_back(end == part.c_str() + part.size() ? static_cast<int64_t>(v) : 0);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Parts compare as numbers and missing ones count as 0: "1.10" is newer than "1.9", and "1.2"
// equals "1.2.0".
int compareVersions(const std::string& a, const std::string& b, bool* readable) {
  const auto pa = splitVersion(a);
  const auto pb = splitVersion(b);
  if (readable) *readable = pa && pb;
  if (!pa || !pb) return 0;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

namespace updatecoord {

std::wstring updatesDirectory() {
  const std::string product = platform::dataDirectory();
  const std::string updates = product + "/Updates";
  std::error_code ec;
  // create_directory makes one level at a time, so the parent comes first. Errors stay in ec and
  // the path is returned regardless.
  std::filesystem::create_directory(product, ec);
  std::filesystem::create_directory(updates, ec);
  return utf8ToWide(updates);
}

std::wstring pendingFilePath() { return updatesDirectory() + L"/pending.json"; }

bool isValidMsiFileName(const std::wstring& name) {
  if (name.size() < 5 || name.size() > 128) return false;
  for (wchar_t c : name) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L' ' ||
                    c == L'.' || c == L'_' || c == L'-';
    if (!ok) return false;
  }
  if (name.find(L"..") != std::wstring::npos) return false;
  std::wstring ext = name.substr(name.size() - 4);
  for (wchar_t& c : ext) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return ext == L".msi";
}

std::wstring fileNameOf(const std::wstring& path) {
  const size_t sep = lastPathSeparator(path);
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

bool writePendingUpdate(const std::string& version, const std::wstring& installerPath, const std::string& sha512) {
  nlohmann::ordered_json record;
  record["msi"] = wideToUtf8(installerPath);
  record["sha512"] = sha512;
  record["version"] = version;
  const std::string path = wideToUtf8(pendingFilePath());
  // The temporary file sits beside the target because a rename can replace a file atomically only
  // within one file system.
  const std::string folder = path.substr(0, path.rfind('/'));
  return platform::replaceFileAtomically(path, folder + "/.pending.json", record.dump(2), 0644);
}

bool readPendingUpdate(std::wstring& installerPath, std::string& version) {
  if (isPackaged()) return false;
  try {
    // Never through a link, and a FIFO planted in the shared folder can't
    // hold the start-up.
    const auto text = platform::readWholeFile(wideToUtf8(pendingFilePath()), kMaxPendingBytes, true);
    if (!text) return false;
    // With exceptions turned off, malformed JSON gives a discarded value, which the is_object test
    // then rejects.
    const auto doc = nlohmann::json::parse(*text, nullptr, false, false);
    if (!doc.is_object()) return false;
    auto textOf = [&](const char* key) {
      const auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string v = textOf("version");
    const std::string msi = textOf("msi");
    if (v.empty() || msi.empty()) return false;
    const std::wstring name = fileNameOf(utf8ToWide(msi));
    if (!isValidMsiFileName(name)) {
      hostlog::write("WARN", "Update",
                     "pending.json rechazado: el nombre del MSI no es válido (" + logSafe(msi) + ")");
      return false;
    }
    const std::wstring full = updatesDirectory() + L"/" + name;
    std::error_code ec;
    // symlink_status looks at the entry itself, without following a link.
    if (!std::filesystem::exists(std::filesystem::symlink_status(wideToUtf8(full), ec))) return false;
    bool readable = false;
    // An unreadable version compares as 0 and is refused like an equal one.
    if (compareVersions(v, kRunningVersion, &readable) <= 0 || !readable) return false;
    // The outputs are assigned only once every check has passed.
    installerPath = full;
    version = v;
    return true;
  } catch (...) {
    return false;
  }
}

void deletePendingUpdate() {
  std::error_code ec;
  // A file that is already missing is no error here, and other failures are dropped with ec.
  std::filesystem::remove(wideToUtf8(pendingFilePath()), ec);
}

}  // namespace updatecoord
}  // namespace tavora
