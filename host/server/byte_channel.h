#pragma once
// The byte transport of one accepted connection, plain or TLS.

#include <cstddef>
#include <string>

#include "host/platform/socket.h"

namespace tavora {

class IByteChannel {
 public:
  virtual ~IByteChannel() = default;
  // Bytes received (at most length); 0 or negative ends the connection.
  virtual int read(char* buffer, int length) = 0;
  virtual bool writeAll(const char* data, size_t length) = 0;
  // A second call does nothing.
  virtual void close() = 0;

  // Clears out, then appends exactly n bytes read in pieces of at most
  // 16 KiB; false as soon as a read ends the connection.
  bool readExact(size_t n, std::string& out);
};

class PlainChannel : public IByteChannel {
 public:
  explicit PlainChannel(SOCKET s) : socket_(s) {}
  // The connection thread closes the channel; destruction does not.
  ~PlainChannel() override = default;
  int read(char* buffer, int length) override;
  bool writeAll(const char* data, size_t length) override;
  void close() override;

 private:
  SOCKET socket_;
};

}  // namespace tavora
