/*
 * Moves bytes between the host and one pad, and fans input out to listeners. Commands go through
 * get, set and write under the interface mutex, while a reader thread cuts input into reports and
 * pushes a copy to each queue registered by openQueue. A failure in the reader travels the same
 * way, as an exception that tryPopUntil rethrows to the consumer. The reader uses the HID port
 * without the mutex, so the port may be replaced or released only after the thread has been
 * joined.
 */
#include "host/devices/stu/stu_interface.h"

#include <algorithm>

#include "host/platform/device_io/hid_descriptor.h"
#include "host/platform/device_io/stu_ports.h"
#include "host/platform/thread_tuning.h"

namespace WacomGSS {

void concurrent_queue_with_exception::push(Report report) {
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  cv_.notify_all();
}

void concurrent_queue_with_exception::setException(std::exception_ptr e) {
  {
    std::lock_guard lock(mutex_);
    exception_ = std::move(e);
  }
  cv_.notify_all();
}

void concurrent_queue_with_exception::clear() {
  {
    std::lock_guard lock(mutex_);
    reports_.clear();
    exception_ = nullptr;
  }
  cv_.notify_all();
}

void concurrent_queue_with_exception::notifyAll() {
  // Taking the lock first means a waiter between its check and its wait
  // cannot miss the wake-up.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// Returns false when the deadline passes, but also after notifyAll, clear or a spurious wake-up,
// so a caller that wants the full wait must loop with the same deadline. A deadline already past
// makes this a plain poll.
bool concurrent_queue_with_exception::tryPopUntil(std::chrono::steady_clock::time_point deadline, Report& out) {
  std::unique_lock lock(mutex_);
  // One wake-up ends the wait, so that a waiter woken for a stop request
  // looks at its own flag at once.
  if (!exception_ && reports_.empty()) cv_.wait_until(lock, deadline);
  if (exception_) {
    // Emptying the slot is what makes the delivery happen once. Reports queued before the failure
    // stay and come out on later calls.
    std::exception_ptr e = std::move(exception_);
    exception_ = nullptr;
    lock.unlock();
    std::rethrow_exception(e);
  }
  if (reports_.empty()) return false;
  out = std::move(reports_.front());
  reports_.pop_front();
  return true;
}

namespace STU {

// A moved-from registration has a null queue and does nothing. The weak pointer lets a
// registration outlive its interface, in which case there is no list left to leave.
Interface::QueueRegistration::~QueueRegistration() {
  if (!queue_) return;
  if (std::shared_ptr<InterfaceImpl> impl = impl_.lock()) {
    std::lock_guard lock(impl->mutex);
    std::erase(impl->queues, queue_);
    impl->noQueues = impl->queues.empty();
  }
}

Interface::Interface() : impl_(std::make_shared<InterfaceImpl>()) {}
Interface::~Interface() = default;

// The default says the lengths are unknown and leaves the array alone; Tablet::isSupported then
// answers true for every report.
bool Interface::getReportLengths(std::array<uint16_t, 256>&) { return false; }

Interface::QueueRegistration Interface::openQueue() {
  auto q = std::make_shared<concurrent_queue_with_exception>();
  std::lock_guard lock(impl_->mutex);
  impl_->queues.push_back(q);
  impl_->noQueues = false;
  return QueueRegistration(impl_, q);
}

// The atomic flag spares the reader a lock while nobody listens. Otherwise the list mutex is held
// while each queue's own mutex is taken; tryPopUntil takes only the queue's mutex, so that order
// cannot deadlock.
void Interface::queueReport(const Report& report) {
  if (impl_->noQueues) return;
  std::lock_guard lock(impl_->mutex);
  for (auto& q : impl_->queues) q->push(report);
}

void Interface::wakeAll() {
  if (impl_->noQueues) return;
  std::lock_guard lock(impl_->mutex);
  for (auto& q : impl_->queues) q->notifyAll();
}

void Interface::queueException(std::exception_ptr e) {
  if (impl_->noQueues) return;
  std::lock_guard lock(impl_->mutex);
  for (auto& q : impl_->queues) q->setException(e);
}

void Interface::clearQueues() {
  std::lock_guard lock(impl_->mutex);
  for (auto& q : impl_->queues) q->clear();
}

namespace {

// Gives an unplugged pad its own exception type, so callers can tell it from other transfer
// errors, which keep their code.
[[noreturn]] void throwTransfer(const std::error_code& ec, const char* what) {
  if (tavora::platform::isRemovalError(ec)) throw Interface::device_removed_error();
  throw std::system_error(ec, what);
}

}  // namespace

UsbInterface::UsbInterface() = default;

UsbInterface::~UsbInterface() {
  try {
    disconnect();
  } catch (...) {
  }
  // Repeats the stop and join in case disconnect threw before reaching them: destroying a
  // std::thread that is still joinable terminates the process.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

std::error_code UsbInterface::connect(bool waitForPowerUp, const std::string& hidPath, const std::string& bulkPath) {
  disconnect();
  std::lock_guard lock(mutex_);
  try {
    connectLocked(waitForPowerUp, hidPath, bulkPath);
  } catch (const std::system_error& e) {
    // Starting the reader is the last step of connectLocked, so no new thread is using these ports
    // when a failure releases them.
    bulk_.reset();
    hid_.reset();
    return e.code();
  } catch (...) {
    bulk_.reset();
    hid_.reset();
    throw;
  }
  return {};
}

void UsbInterface::connectLocked(bool waitForPowerUp, const std::string& hidPath, const std::string& bulkPath) {
  auto& ports = tavora::platform::stuPorts();
  std::error_code ec;
  hid_ = ports.openHid(hidPath, ec);
  if (!hid_) throw std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_device));

  tavora::platform::HidAttributes attrs;
  if (std::error_code a = hid_->attributes(attrs)) throw std::system_error(a, "HidD_GetAttributes");
  // For a different vendor id the product id reads as 0, so 0 from getProductId means not
  // recognised; a closed pad throws instead.
  productId_ = attrs.vendorId == 0x056A ? attrs.productId : 0;
  readLayout();

  // The bulk path is optional: if it cannot be opened, the connection goes on and supportsWrite
  // reports false.
  if (!bulkPath.empty()) {
    std::error_code bec;
    bulk_ = ports.openBulk(bulkPath, bec);
    bulkPipe_ = 0;
    if (bulk_) {
      // The first bulk endpoint decides: an OUT one carries the images, an
      // IN one means this pad is driven without the bulk path.
      for (const auto& ep : bulk_->endpoints()) {
        if (!ep.bulk) continue;
        // Bit 7 of a USB endpoint address is the direction: 0x02 is OUT and is taken, 0x82 is IN
        // and leaves bulkPipe_ at 0.
        if ((ep.address & 0x80) == 0) bulkPipe_ = ep.address;
        break;
      }
      if (bulkPipe_ == 0) bulk_.reset();
    }
  }

  if (waitForPowerUp) std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  // Assigning to a joinable std::thread would terminate the process, so any reader is joined
  // before the new one is stored.
  stopReader();
  clearQueues();
  stop_ = false;
  // A thread that cannot start is a system error, returned like the others.
  reader_ = std::thread(&UsbInterface::readerThread, this);
}

void UsbInterface::readLayout() {
  std::vector<uint8_t> descriptor;
  if (std::error_code ec = hid_->reportDescriptor(descriptor)) throw std::system_error(ec);
  const tavora::platform::HidReportLengths lengths = tavora::platform::parseHidReportLengths(descriptor);
  inputReportLength_ = lengths.input;
  featureReportLength_ = lengths.feature;
  maxInputReportLength_ = *std::max_element(inputReportLength_.begin(), inputReportLength_.end());
}

void UsbInterface::stopReader() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  stop_ = false;
}

// The join comes before the ports are released because the reader calls hid_ without a lock.
// Holding mutex_ during the join is no deadlock, since the reader never takes it.
void UsbInterface::disconnect() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  stop_ = false;
  clearQueues();
  bulk_.reset();
  hid_.reset();
  bulkPipe_ = 0;
  inputReportLength_.fill(0);
  featureReportLength_.fill(0);
  maxInputReportLength_ = 0;
  productId_ = 0;
}

bool UsbInterface::isConnected() const {
  std::lock_guard lock(mutex_);
  return hid_ != nullptr;
}

void UsbInterface::get(uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (!hid_) throw not_connected_error();
  if (std::error_code ec = hid_->getFeature(data, length)) throwTransfer(ec, "HidD_GetFeature");
}

void UsbInterface::set(const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (!hid_) throw not_connected_error();
  if (std::error_code ec = hid_->setFeature(data, length)) throwTransfer(ec, "HidD_SetFeature");
}

bool UsbInterface::supportsWrite() const {
  std::lock_guard lock(mutex_);
  return bulk_ != nullptr;
}

void UsbInterface::write(const uint8_t* data, size_t length) {
  // An empty write returns before the connection checks, so it succeeds even on a closed pad.
  if (data == nullptr || length == 0) return;
  std::lock_guard lock(mutex_);
  if (!hid_) throw not_connected_error();
  if (!bulk_) throw write_not_supported_error();
  size_t written = 0;
  if (std::error_code ec = bulk_->write(bulkPipe_, data, length, written)) {
    if (tavora::platform::isRemovalError(ec)) throw device_removed_error();
    // A stalled pipe is cleared on the endpoint that was found at connect.
    bulk_->resetPipe(bulkPipe_);
    throw std::system_error(ec, "WinUsb_WritePipe");
  }
  if (written != length) throw io_error();
}

bool UsbInterface::getReportLengths(std::array<uint16_t, 256>& lengths) {
  std::lock_guard lock(mutex_);
  if (!hid_) throw not_connected_error();
  lengths = featureReportLength_;
  return true;
}

uint16_t UsbInterface::getProductId() const {
  std::lock_guard lock(mutex_);
  if (!hid_) throw not_connected_error();
  return productId_;
}

// Any failure ends the thread and is handed to the queues, as an exception leaving a thread
// function would terminate the process. hid_ stays set, so isConnected still returns true until
// disconnect.
void UsbInterface::readerThread() {
  tavora::platform::nameCurrentThread("StuUsbReader");
  tavora::platform::raiseCurrentThreadPriority();
  try {
    std::vector<uint8_t> buffer(kReadBufferSize);
    while (!stop_) {
      size_t got = 0;
      std::fill(buffer.begin(), buffer.end(), 0);
      if (std::error_code ec = hid_->read(buffer.data(), buffer.size(), kReadSlice, got)) throwTransfer(ec, "ReadFile");
      // Reports in one read lie at the stride of the largest input report.
      size_t pos = 0;
      while (pos < got) {
        const uint16_t len = inputReportLength_[buffer[pos]];
        // With a largest report of 10 bytes and got at 20, reports are looked for at 0 and 10,
        // even if the first is only 7 long. An id without a length or a report cut short drops the
        // rest of the read.
        if (len == 0 || pos + len > got) break;
        queueReport(Report(buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                           buffer.begin() + static_cast<std::ptrdiff_t>(pos + len)));
        if (maxInputReportLength_ == 0) break;
        pos += maxInputReportLength_;
      }
    }
  } catch (...) {
    queueException(std::current_exception());
  }
}

}  // namespace STU
}  // namespace WacomGSS
