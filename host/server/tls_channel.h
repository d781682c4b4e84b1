#pragma once
// TLS for the wss listener: the server's credentials (a self-signed
// "CN=localhost" certificate over a key kept on disk) and the channel over
// one accepted socket.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/server/byte_channel.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tavora {

struct TlsCredentials {
  std::shared_ptr<SSL_CTX> context;  // holds the certificate and key
  std::string certificatePem;
  bool ok = false;
};

inline constexpr const char* kTlsKeyContainer = "TavoraVedozeNativeHostTls";

// Fills creds with a certificate made now over the kept key; the key is
// made only when no readable one exists. Key folders are tried in order
// (the machine's, then the user's).
bool createTlsCredentials(TlsCredentials& creds);
bool createTlsCredentials(TlsCredentials& creds, const std::vector<std::string>& keyFolders);

class TlsChannel : public IByteChannel {
 public:
  explicit TlsChannel(SOCKET s);  // takes ownership of the socket
  ~TlsChannel() override;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  bool handshake(const TlsCredentials& creds);
  int read(char* buffer, int length) override;
  bool writeAll(const char* data, size_t length) override;
  void close() override;
  bool writeNow(const char* data, size_t length) override;

 private:
  bool receiveMore();
  bool flushOutputLocked();

  SOCKET socket_;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  // The TLS state is shared by the reading thread and writers (replies,
  // broadcasts), so every use of it is serialised; the blocking receive is
  // made without holding it.
  std::mutex sslMutex_;
};

}  // namespace tavora
