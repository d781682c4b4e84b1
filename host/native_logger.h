#pragma once
// The process-wide logger: callers never wait for output. Records at or
// above the minimum level are stamped, queued (at most 8192) and delivered
// one at a time, in order, by a single writer thread to the installed sink;
// without a sink, or when the sink throws, they are printed on the console.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavora {

enum class LogLevel : int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string message;
  std::string category;
  std::string timestamp;  // local time "YYYY-MM-DD HH:MM:SS.mmm"
};

class NativeLogger {
 public:
  using Sink = std::function<void(LogLevel level, const std::string& message, const std::string& category,
                                  const std::string& timestamp)>;
  static constexpr size_t kMaxQueue = 8192;

  // The process's logger. It is never destroyed, so threads still running at
  // exit can call it safely; at exit it delivers what is queued and stops.
  static NativeLogger& instance();

  // Separate loggers are for tests; the destructor drains and stops.
  explicit NativeLogger(size_t maxQueue = kMaxQueue);
  ~NativeLogger();
  NativeLogger(const NativeLogger&) = delete;
  NativeLogger& operator=(const NativeLogger&) = delete;

  void log(LogLevel level, const std::string& message, const std::string& category);
  void trace(const std::string& message, const std::string& category) { log(LogLevel::Trace, message, category); }
  void debug(const std::string& message, const std::string& category) { log(LogLevel::Debug, message, category); }
  void warn(const std::string& message, const std::string& category) { log(LogLevel::Warn, message, category); }
  void error(const std::string& message, const std::string& category) { log(LogLevel::Error, message, category); }

  bool isEnabled(LogLevel level) const;
  // Level by name, ASCII case ignored: TRACE, DEBUG, INFO, WARN/WARNING,
  // ERROR. Any other text: false and no change.
  bool setLevel(const std::string& name);
  std::string levelName() const;
  static std::string levelToString(LogLevel level);
  void setSink(Sink sink);
  // Returns once the queue is empty and no record is being delivered. Never
  // call it from inside a sink.
  void flush();
  // Records refused because the queue was full.
  uint64_t droppedCount() const { return dropped_.load(); }
  // Delivers everything queued, then ends the writer; later records are
  // dropped. Called at exit for the process's logger.
  void shutdown();

  // The console form of a record.
  static std::string consoleLine(const LogRecord& record);
  // Current local time as a record's timestamp.
  static std::string makeTimestamp();

 private:
  void writerLoop();
  void deliver(const LogRecord& record);

  std::atomic<int32_t> minLevel_{static_cast<int32_t>(LogLevel::Info)};
  const bool enabled_ = true;
  Sink sink_;
  std::mutex sinkMutex_;
  std::deque<LogRecord> queue_;
  std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::condition_variable idleCv_;
  std::thread writer_;
  const size_t maxQueue_;
  std::atomic<uint64_t> dropped_{0};
  bool stopping_ = false;
  bool busy_ = false;
  std::once_flag shutdownOnce_;
};

}  // namespace tavora
