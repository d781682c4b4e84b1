#pragma once
// The host's file log: one file per local day, "tavora-native-YYYY-MM-DD.log"
// in the Logs folder of the data directory, shared by every host process
// (each line is one append). Lines:
//   [YYYY-MM-DD HH:MM:SS.mmm] [LEVEL] [Category] message
//
// Which to call where:
// - hostlog::write: a line that is written whatever the level (start-up,
//   hand-over, updates, the applier); it blocks for the append.
// - NativeLogger (host/native_logger.h): everything gated by the level the
//   pages and logging.json set; callers never wait, and its writer thread
//   hands the lines to this file (hostlog_sink.cpp).
// - The narrow helpers over those two keep a module's category in one
//   place: serverLog (host/server/server_log.h, "WsServer", ungated),
//   signinglog (host/server/signing_log.h, the signer, gated), view_log
//   (host/dtu_pdf/view_log.h, the DTU view, gated) and dtufamilylog
//   (host/devices/dtu_family_log.h, the DTU device, window and guard,
//   gated).

#include <cstdint>
#include <string>
#include <vector>

namespace tavora::hostlog {

struct LogStats {
  int32_t totalFiles = 0;
  double totalSizeMB = 0.0;
  std::string directory;
};

// Purges files older than 30 days and opens today's file; true when open.
// May be called again (each call re-opens).
bool init();
// For the privileged update applier: as init(), but when the day's file in
// the user-writable Logs folder can't be used safely (a link, several
// names, no plain file) the lines go to the applier's own folder
// (platform::privilegedLogFolder(), made 0700).
bool initPrivileged();
// Appends one line now, whatever the logger's level; nothing before a
// successful init().
void write(const std::string& levelText, const std::string& category, const std::string& message);
// Routes NativeLogger's records to write().
void installAsNativeSink();
LogStats getStats();
// The last count lines of the newest day's file, oldest first.
std::vector<std::string> readRecentLines(int count);
// Deletes day files older than 7 days; returns how many were deleted.
int cleanOldFiles();
std::string logDirectory();
std::string dataDirectory();
std::string loggingConfigPath();
// Creates the parent folder and then path; failures are ignored.
void ensureDirectory(const std::string& path);
// Back to the state before the first init(): the file closed, nothing
// remembered. For tests that share one process.
void resetForTesting();

}  // namespace tavora::hostlog
