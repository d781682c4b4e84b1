/*
 * Appends timestamped lines to one log file per local day, and lists, measures and purges those
 * files. init() or initPrivileged() must have opened a file first; until then write() drops its
 * lines silently. All calls share one process-wide state, whose mutex covers opening, appending
 * and the change of day, which write() detects by comparing dates. The statistics, reading and
 * cleanup calls hold the mutex only to copy the directory name, then work on the files found
 * there.
 */
#include "host/hostlog.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/data_dir.h"
#include "host/platform/clock.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/string_util.h"

namespace tavora::hostlog {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPrefix = "tavora-native-";
constexpr const char* kSuffix = ".log";
constexpr unsigned kLogFileMode = 0666;  // every user's host appends to it

struct State {
  std::mutex mutex;
  platform::AppendFile file;
  std::string logDir;
  std::string currentDate;
  std::string currentPath;
  // Stays true when a later day's file fails to open, so write() still reaches its date check.
  bool ready = false;
  bool failureReported = false;  // console told once per failure
};

// Never destroyed: detached threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

std::string dateText(const platform::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

bool matchesPattern(const std::string& name) {
  const size_t p = std::char_traits<char>::length(kPrefix), s = std::char_traits<char>::length(kSuffix);
  // The length test comes first: names under 14 + 4 characters would make name.size() - s wrap or
  // let prefix and suffix overlap.
  return name.size() >= p + s && name.compare(0, p, kPrefix) == 0 &&
         name.compare(name.size() - s, s, kSuffix) == 0;
}

// Matching regular files in dir.
std::vector<fs::directory_entry> dayFiles(const std::string& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A missing directory or a failed step ends the loop without throwing, and the entries gathered
  // so far are returned.
  for (; !ec && it != end; it.increment(ec)) {
    if (!matchesPattern(it->path().filename().string())) continue;
    // Links are neither followed nor purged: only plain files count.
    std::error_code e2;
    if (it->symlink_status(e2).type() == fs::file_type::regular) out.push_back(*it);
  }
  return out;
}

int deleteOlderThan(const std::string& dir, std::chrono::hours age) {
  const auto cutoff = platform::systemNow() - age;
  int deleted = 0;
  for (const auto& e : dayFiles(dir)) {
    std::error_code ec;
    // Age is judged by the last write, not by the date in the name. A file whose time can't be
    // read is kept.
    const auto ft = fs::last_write_time(e.path(), ec);
    if (ec) continue;
    const auto sys = std::chrono::file_clock::to_sys(ft);
    // remove() returns false for a file that is already gone, so only files deleted here are
    // counted.
    if (sys < cutoff && fs::remove(e.path(), ec) && !ec) ++deleted;
  }
  return deleted;
}

void reportFailure(State& s, const std::string& path, int err) {
  if (s.failureReported) return;
  s.failureReported = true;
  const std::string line =
      "[log] No se pudo abrir el archivo de log " + path + " (" + platform::errnoText(err) + "); no se guardaran lineas en el hasta que se pueda abrir.\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Opens the day's file; the caller holds the mutex.
void openDay(State& s, const std::string& date) {
  s.file.close();
  // Recorded even if the open below fails, so write() doesn't try to reopen the file for each line
  // of that day.
  s.currentDate = date;
  s.currentPath = s.logDir + "/" + kPrefix + date + kSuffix;
  if (s.file.open(s.currentPath, kLogFileMode)) {
    s.failureReported = false;
  } else {
    reportFailure(s, s.currentPath, s.file.lastErrno());
  }
}

std::string currentDir(State& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  // Before init() the directory is empty and the standard one is used; after a fallback in
  // initPrivileged() this gives the private folder.
  return s.logDir.empty() ? logDirectory() : s.logDir;
}

}  // namespace

std::string dataDirectory() { return platform::dataDirectory(); }
std::string logDirectory() { return platform::dataDirectory() + "/Logs"; }
std::string loggingConfigPath() { return logDirectory() + "/logging.json"; }

void ensureDirectory(const std::string& path) {
  std::error_code ec;
  const size_t slash = path.find_last_of('/');
  // create_directory() makes one level only, so the parent goes first. Errors are ignored here and
  // surface when the file is opened.
  if (slash != std::string::npos && slash > 0) fs::create_directory(path.substr(0, slash), ec);
  fs::create_directory(path, ec);
}

bool init() {
  bool packaged = isPackaged();
  DataDirResult ddResult = DataDirResult::AlreadyExists;
  std::string ddMessage;
  // Runs before the log folder is created inside this directory. The outcome is held until there
  // is a file to log it in.
  if (packaged) ddResult = ensureDataDirectory(utf8ToWide(dataDirectory()), ddMessage);
  State& s = state();
  bool ready;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logDir = logDirectory();
    ensureDirectory(s.logDir);
    deleteOlderThan(s.logDir, std::chrono::hours(24 * 30));
    openDay(s, dateText(platform::toLocalTime(platform::systemNow())));
    s.ready = s.file.isOpen();
    ready = s.ready;
  }
  // Must stay outside the block above: write() locks the same non-recursive mutex.
  if (packaged) write(ddResult == DataDirResult::Failed ? "WARN" : "INFO", "DataDir", ddMessage);
  return ready;
}

bool initPrivileged() {
  if (init()) return true;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string dir = platform::privilegedLogFolder();
  if (!platform::ensurePrivateFolder(dir)) return false;
  s.logDir = dir;
  // init() may already have reported the standard folder's failure; clearing the flag lets a
  // failure in this folder be reported too.
  s.failureReported = false;
  openDay(s, dateText(platform::toLocalTime(platform::systemNow())));
  s.ready = s.file.isOpen();
  return s.ready;
}

void write(const std::string& levelText, const std::string& category, const std::string& message) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.ready) return;
  const platform::LocalTime now = platform::toLocalTime(platform::systemNow());
  const std::string date = dateText(now);
  // The first line after local midnight switches files.
  if (date != s.currentDate) openDay(s, date);
  if (!s.file.isOpen()) return;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [", now.year, now.month, now.day,
                now.hour, now.minute, now.second, now.millisecond);
  std::string line;
  line.reserve(message.size() + category.size() + 48);
  line += stamp;
  line += levelText;
  line += "] [";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  if (!s.file.append(line)) {
    if (!s.failureReported) {
      s.failureReported = true;
      const std::string err = "[log] No se pudo escribir en " + s.currentPath + " (" +
                              platform::errnoText(s.file.lastErrno()) + ")\n";
      std::fwrite(err.data(), 1, err.size(), stderr);
      std::fflush(stderr);
    }
  } else {
    // A successful append rearms the console message, so each new run of failures is reported
    // once.
    s.failureReported = false;
  }
}

void resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file.close();
  s.logDir.clear();
  s.currentDate.clear();
  s.currentPath.clear();
  s.ready = false;
  s.failureReported = false;
}

LogStats getStats() {
  LogStats st;
  st.directory = currentDir(state());
  uint64_t total = 0;
  for (const auto& e : dayFiles(st.directory)) {
    std::error_code ec;
    const auto sz = fs::file_size(e.path(), ec);
    // A file whose size can't be read still counts here but adds no bytes.
    ++st.totalFiles;
    if (!ec) total += sz;
  }
  st.totalSizeMB = static_cast<double>(total) / 1048576.0;
  return st;
}

std::vector<std::string> readRecentLines(int count) {
  std::vector<std::string> lines;
  if (count < 1) return lines;
  const std::string dir = currentDir(state());
  std::string newest;
  for (const auto& e : dayFiles(dir)) {
    const std::string name = e.path().filename().string();
    // Dates are zero-padded with the year first, so text order is date order: "2026-02-01" beats
    // "2026-01-31".
    if (name > newest) newest = name;
  }
  if (newest.empty()) return lines;
  std::ifstream in(dir + "/" + newest, std::ios::binary);
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return lines;
  constexpr std::streamoff kWindow = 524288;
  // Only the last 524288 bytes are read: a file of 600000 bytes starts at 75712.
  const std::streamoff start = size > kWindow ? size - kWindow : 0;
  in.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the text to what was really read, in case the read came up short.
  text.resize(static_cast<size_t>(in.gcount()));
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      std::string last = text.substr(pos);
      if (!last.empty() && last.back() == '\r') last.pop_back();
      // A last line without a newline is kept if it has text; blank lines inside the file are kept
      // as empty strings.
      if (!last.empty()) lines.push_back(std::move(last));
      break;
    }
    std::string piece = text.substr(pos, nl - pos);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    lines.push_back(std::move(piece));
    pos = nl + 1;
  }
  // A window that starts past the beginning may open in the middle of a line, so its first piece
  // is dropped.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > static_cast<size_t>(count)) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

// Keeps 7 days, against the 30 that init() allows.
int cleanOldFiles() { return deleteOlderThan(currentDir(state()), std::chrono::hours(24 * 7)); }

}  // namespace tavora::hostlog
