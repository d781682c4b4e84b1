#pragma once
// The byte transport to one STU pad: feature reports for commands and
// queries, input reports from a reader thread into report queues, and image
// data over the pad's bulk interface where it has one.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavora::platform {
class HidPort;
class BulkPort;
}  // namespace tavora::platform

namespace WacomGSS {

using Report = std::vector<uint8_t>;

// FIFO of input reports with one exception slot; an exception wins over the
// reports queued and is delivered once.
class concurrent_queue_with_exception {
 public:
  void push(Report report);
  void setException(std::exception_ptr e);
  void clear();
  void notifyAll();
  // Waits until a report or an exception is there, or the deadline passes.
  bool tryPopUntil(std::chrono::steady_clock::time_point deadline, Report& out);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Report> reports_;
  std::exception_ptr exception_;
};

namespace STU {

class runtime_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InterfaceImpl {
  std::atomic<bool> noQueues{true};
  std::mutex mutex;
  std::vector<std::shared_ptr<concurrent_queue_with_exception>> queues;
};

class Interface {
 public:
  class not_connected_error : public runtime_error {
   public:
    not_connected_error() : runtime_error("not_connected_error") {}
  };
  class device_removed_error : public runtime_error {
   public:
    device_removed_error() : runtime_error("device_removed_error") {}
  };
  class write_not_supported_error : public runtime_error {
   public:
    write_not_supported_error() : runtime_error("write_not_supported_error") {}
  };
  class io_error : public runtime_error {
   public:
    io_error() : runtime_error("io_error") {}
  };
  class timeout_error : public runtime_error {
   public:
    timeout_error() : runtime_error("timeout_error") {}
  };

  // Unregisters its queue when destroyed.
  class QueueRegistration {
   public:
    QueueRegistration(std::weak_ptr<InterfaceImpl> impl, std::shared_ptr<concurrent_queue_with_exception> q)
        : impl_(std::move(impl)), queue_(std::move(q)) {}
    QueueRegistration(QueueRegistration&&) = default;
    QueueRegistration& operator=(QueueRegistration&&) = delete;
    QueueRegistration(const QueueRegistration&) = delete;
    ~QueueRegistration();
    concurrent_queue_with_exception& queue() { return *queue_; }

   private:
    std::weak_ptr<InterfaceImpl> impl_;
    std::shared_ptr<concurrent_queue_with_exception> queue_;
  };

  Interface();
  virtual ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual void get(uint8_t* data, size_t length) = 0;
  virtual void set(const uint8_t* data, size_t length) = 0;
  virtual bool supportsWrite() const = 0;
  virtual void write(const uint8_t* data, size_t length) = 0;
  virtual bool getReportLengths(std::array<uint16_t, 256>& lengths);
  virtual uint16_t getProductId() const = 0;

  QueueRegistration openQueue();
  void queueReport(const Report& report);
  void wakeAll();
  void queueException(std::exception_ptr e);

 protected:
  // Empties every open queue, stored exceptions too.
  void clearQueues();

 private:
  std::shared_ptr<InterfaceImpl> impl_;
};

class UsbInterface final : public Interface {
 public:
  // How long one read waits before the reader looks at its stop flag again.
  static constexpr std::chrono::milliseconds kReadSlice{50};
  static constexpr size_t kReadBufferSize = 4096;

  UsbInterface();
  ~UsbInterface() override;

  // Opens the pad and starts the reader. Failures that are system errors
  // come back as their code; anything else propagates.
  std::error_code connect(bool waitForPowerUp, const std::string& hidPath, const std::string& bulkPath);

  void disconnect() override;
  bool isConnected() const override;
  void get(uint8_t* data, size_t length) override;
  void set(const uint8_t* data, size_t length) override;
  bool supportsWrite() const override;
  void write(const uint8_t* data, size_t length) override;
  bool getReportLengths(std::array<uint16_t, 256>& lengths) override;
  uint16_t getProductId() const override;

 private:
  void connectLocked(bool waitForPowerUp, const std::string& hidPath, const std::string& bulkPath);
  void stopReader();
  void readerThread();
  void readLayout();

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<tavora::platform::HidPort> hid_;
  std::unique_ptr<tavora::platform::BulkPort> bulk_;
  uint8_t bulkPipe_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::array<uint16_t, 256> inputReportLength_{};
  std::array<uint16_t, 256> featureReportLength_{};
  uint16_t maxInputReportLength_ = 0;
  uint16_t productId_ = 0;
};

}  // namespace STU
}  // namespace WacomGSS
