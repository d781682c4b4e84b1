/*
 * Queues log records from any thread and has one writer thread deliver them. log() filters, stamps
 * and queues under queueMutex_; writerLoop() takes one record at a time and releases that lock
 * while deliver() runs, so slow output does not hold callers. flush() waits on the queue and the
 * busy flag together, and shutdown() sets the stop flag, after which the writer empties the queue
 * and ends.
 */
#include "host/native_logger.h"

#include <cstdio>
#include <cstdlib>

#include "host/platform/clock.h"
#include "host/platform/thread_tuning.h"

namespace tavora {

NativeLogger& NativeLogger::instance() {
  // The logger is created on first use and deliberately left allocated; the exit handler stops its
  // thread instead of a destructor.
  static NativeLogger* logger = [] {
    auto* l = new NativeLogger();
    std::atexit([] { NativeLogger::instance().shutdown(); });
    return l;
  }();
  return *logger;
}

NativeLogger::NativeLogger(size_t maxQueue) : maxQueue_(maxQueue) {
  // The thread starts in the body, once the members declared after writer_ are initialised,
  // because writerLoop() reads stopping_ at once.
  writer_ = std::thread([this] { writerLoop(); });
}

NativeLogger::~NativeLogger() { shutdown(); }

std::string NativeLogger::makeTimestamp() {
  const platform::LocalTime t = platform::toLocalTime(platform::systemNow());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

void NativeLogger::log(LogLevel level, const std::string& message, const std::string& category) {
  if (!isEnabled(level)) return;
  // The time is that of the call, not of the delivery, and is taken before the lock.
  LogRecord rec{level, message, category, makeTimestamp()};
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stopping_) return;
    if (queue_.size() >= maxQueue_) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(std::move(rec));
  }
  queueCv_.notify_one();
}

bool NativeLogger::isEnabled(LogLevel level) const {
  return enabled_ && static_cast<int32_t>(level) >= minLevel_.load();
}

bool NativeLogger::setLevel(const std::string& name) {
  std::string up = name;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  LogLevel l;
  if (up == "TRACE") l = LogLevel::Trace;
  else if (up == "DEBUG") l = LogLevel::Debug;
  else if (up == "INFO") l = LogLevel::Info;
  else if (up == "WARN" || up == "WARNING") l = LogLevel::Warn;
  else if (up == "ERROR") l = LogLevel::Error;
  else return false;
  minLevel_.store(static_cast<int32_t>(l));
  return true;
}

std::string NativeLogger::levelName() const { return levelToString(static_cast<LogLevel>(minLevel_.load())); }

std::string NativeLogger::levelToString(LogLevel level) {
  switch (static_cast<int32_t>(level)) {
    case 0: return "TRACE";
    case 1: return "DEBUG";
    case 2: return "INFO";
    case 3: return "WARN";
    case 4: return "ERROR";
    default: return "UNKNOWN";
  }
}

void NativeLogger::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

void NativeLogger::flush() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // An empty queue is not enough: the last record leaves the queue before its delivery starts, and
  // busy_ covers that gap.
  idleCv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void NativeLogger::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stopping_ = true;
    }
    queueCv_.notify_all();
    // The join waits for the backlog, so shutdown() must not be called from a sink, which runs on
    // this very thread.
    if (writer_.joinable()) writer_.join();
  });
}

void NativeLogger::writerLoop() {
  platform::nameCurrentThread("native-log");
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Waking with an empty queue can only mean a stop. With records left, the loop goes on
    // delivering them even though stopping_ is set.
    if (queue_.empty()) {
      idleCv_.notify_all();
      return;
    }
    LogRecord rec = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    deliver(rec);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idleCv_.notify_all();
  }
}

std::string NativeLogger::consoleLine(const LogRecord& r) {
  return "[" + r.timestamp + "] [" + levelToString(r.level) + "] [" + r.category + "] " + r.message;
}

void NativeLogger::deliver(const LogRecord& rec) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    // The sink is copied so that it runs without sinkMutex_; a record already in delivery may
    // still reach the old sink after setSink() returns.
    sink = sink_;
  }
  if (sink) {
    try {
      sink(rec.level, rec.message, rec.category, rec.timestamp);
      return;
    } catch (...) {
      // falls through to the console
    }
  }
  const std::string line = consoleLine(rec) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (static_cast<int32_t>(rec.level) >= static_cast<int32_t>(LogLevel::Warn)) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace tavora
