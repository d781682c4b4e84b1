#pragma once
// A simulated STU pad behind the transport's ports: it serves a report
// descriptor, keeps the pad's status, image upload, ROM slot, inking,
// colour, width and area, answers the protocol's feature reports, streams
// scripted pen reports, injects faults on demand and logs every transfer.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/platform/device_io/stu_ports.h"

namespace stusim {

struct PadSpec {
  uint16_t productId = 0xA8;
  uint16_t release = 0x0100;
  std::string modelName = "STU-540";
  uint8_t firmwareMajor = 1;
  uint8_t firmwareMinor = 2;
  uint16_t tabletMaxX = 9600;
  uint16_t tabletMaxY = 6000;
  uint16_t tabletMaxPressure = 1023;
  uint16_t screenWidth = 800;
  uint16_t screenHeight = 480;
  uint8_t encodingFlag = 0x0E;
  uint32_t uid = 12345;
  std::string uid2 = "5400001234";
  // Length of data report 0x26 in the descriptor; 0 leaves it out.
  uint16_t dataReportLength = 256;
  bool composite = true;
  bool bulkInterface = false;           // a bulk interface follows the HID one
  bool hidIsLastInterface = false;      // no interface follows the HID one
  std::vector<tavora::platform::UsbEndpoint> bulkEndpoints{{0x01, true}, {0x82, true}};
  bool suspended = false;
  std::set<uint8_t> missingFeatures;    // feature ids left out of the descriptor
};

PadSpec stu540();
PadSpec stu430();
PadSpec stu520();
PadSpec stu300();

struct Transfer {
  enum Kind { Get, Set, Bulk } kind;
  std::vector<uint8_t> bytes;
};

struct ImageUpload {
  uint8_t startReport = 0;  // 0x24, 0x25 or 0x94
  uint8_t mode = 0;
  std::array<uint16_t, 4> area{};
  std::vector<uint8_t> data;
  bool viaBulk = false;
  size_t dataReports = 0;
};

class SimPad : public std::enable_shared_from_this<SimPad> {
 public:
  explicit SimPad(PadSpec spec);

  const PadSpec& spec() const { return spec_; }

  // Pen input: one entry is what one read returns.
  void queueInput(std::vector<uint8_t> read);
  // A pen report in the form the pad sends in its current option mode.
  std::vector<uint8_t> penReport(uint16_t x, uint16_t y, uint16_t pressure, bool down, uint16_t timeCount = 0) const;
  void pen(uint16_t x, uint16_t y, uint16_t pressure, bool down, uint16_t timeCount = 0);
  // Returns once every queued input has been read and a read waits for
  // more: the reader has dealt with all of it. False after the time-out.
  bool waitInputTaken(std::chrono::milliseconds timeout);

  // Faults.
  void failResultOf(uint8_t reportId);                 // next set of it answers with result code 1
  void stickStatus(std::optional<uint8_t> status);     // every status read answers this
  void setStatus(uint8_t status);
  void failNextTransfer(Transfer::Kind kind, uint8_t reportId, int err);  // reportId 0: any
  void shortBulkWrites(bool on);
  void unplug();
  void replug();
  bool removed() const;

  // What the host did.
  std::vector<Transfer> transfers() const;
  void clearTransfers();
  std::vector<ImageUpload> uploads() const;
  size_t readsOf(uint8_t reportId, Transfer::Kind kind) const;
  uint8_t inking() const;
  uint16_t penColour565() const;
  uint8_t penWidth() const;
  std::array<uint16_t, 4> handwritingArea() const;
  uint8_t penDataOptionMode() const;
  size_t clears() const;
  size_t romDisplays() const;
  bool romHasImage() const;

  // Told of every transfer as it is logged (under the pad's lock: it must
  // not call back into the pad).
  void observeTransfers(std::function<void(const Transfer&)> observer);

  // A callback run (outside the pad's lock, on the host's thread) after a
  // set report of the given id has been taken.
  void onSet(uint8_t reportId, std::function<void(SimPad&)> action);

  // Port side.
  std::vector<uint8_t> descriptor() const;
  std::error_code getFeature(uint8_t* buf, size_t len);
  std::error_code setFeature(const uint8_t* buf, size_t len);
  std::error_code read(uint8_t* buf, size_t len, std::chrono::milliseconds timeout, size_t& got);
  std::error_code bulkWrite(uint8_t endpoint, const uint8_t* data, size_t len, size_t& written);
  std::error_code resetPipe(uint8_t endpoint);
  std::vector<uint8_t> resetPipes() const;

 private:
  std::optional<std::error_code> takeFault(Transfer::Kind kind, uint8_t reportId);

  const PadSpec spec_;
  mutable std::mutex mutex_;
  std::condition_variable inputCv_;
  std::condition_variable takenCv_;  // a read starts waiting for input
  size_t readsWaiting_ = 0;
  std::deque<std::vector<uint8_t>> input_;
  std::vector<Transfer> log_;
  uint8_t status_ = 0;
  uint8_t lastResult_ = 0;
  std::optional<uint8_t> stuck_;
  std::set<uint8_t> failResult_;
  struct PendingFault {
    Transfer::Kind kind;
    uint8_t reportId;
    int err;
  };
  std::vector<PendingFault> faults_;
  bool shortBulk_ = false;
  bool removed_ = false;
  std::optional<ImageUpload> open_;
  std::vector<ImageUpload> uploads_;
  std::vector<uint8_t> romData_;
  bool romHasImage_ = false;
  uint8_t romMode_ = 0;
  uint8_t inking_ = 0;
  uint16_t colour_ = 0;
  uint8_t width_ = 0;
  std::array<uint16_t, 4> area_{};
  uint8_t optionMode_ = 0;
  size_t clears_ = 0;
  size_t romDisplays_ = 0;
  std::vector<uint8_t> resets_;
  std::map<uint8_t, std::function<void(SimPad&)>> onSet_;
  std::function<void(const Transfer&)> observer_;
  void record(Transfer t);
};

// The ports of a set of simulated pads; install with
// tavora::platform::setStuPortProvider.
class SimPorts : public tavora::platform::StuPortProvider {
 public:
  std::shared_ptr<SimPad> add(PadSpec spec);
  void remove(const std::shared_ptr<SimPad>& pad);
  std::vector<std::shared_ptr<SimPad>> pads() const;

  std::vector<tavora::platform::HidNode> listHid() override;
  std::optional<std::string> nextInterfacePath(const tavora::platform::HidNode& node) override;
  std::unique_ptr<tavora::platform::HidPort> openHid(const std::string& path, std::error_code& ec) override;
  std::unique_ptr<tavora::platform::BulkPort> openBulk(const std::string& path, std::error_code& ec) override;

 private:
  std::shared_ptr<SimPad> find(const std::string& path, const char* prefix) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimPad>> pads_;
  std::vector<int> ids_;
  int nextId_ = 0;
};

// Installs a SimPorts for the life of the object.
class ScopedSimPorts {
 public:
  ScopedSimPorts();
  ~ScopedSimPorts();
  SimPorts& operator*() { return ports_; }
  SimPorts* operator->() { return &ports_; }

 private:
  SimPorts ports_;
};

std::array<uint8_t, 16> md5Of(const std::vector<uint8_t>& data);

}  // namespace stusim
