#pragma once
// The one trusted read of an administrator's JSON file (settings.json, the
// default signing material). A file is trusted when it is a regular file
// owned by root that no one else may write. The file is opened once without
// following links; owner and mode are checked on that descriptor and the
// content is read from the same descriptor, so what was checked is what is
// parsed. Self-contained: no logging, no other host code.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tavora::platform {

enum class TrustState {
  Missing,    // no such file, or it cannot be opened (no rights)
  Untrusted,  // exists but fails the owner/mode rule (or is a link)
  Trusted,
};

// What identifies one version of a file: a change of content, owner or mode
// changes at least one of these (owner and mode through the change time).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Which rule an untrusted file breaks, checked in this order.
enum class UntrustedWhy { None, Link, NotRegular, Owner, Writable };

struct TrustedRead {
  TrustState state = TrustState::Missing;
  UntrustedWhy why = UntrustedWhy::None;  // Untrusted only
  uint32_t mode = 0;          // permission bits (07777), Untrusted and Trusted
  int openErrno = 0;          // Missing: why the open failed
  FileIdentity identity;      // Untrusted and Trusted
  uint32_t ownerUid = 0;      // Untrusted and Trusted
  std::string ownerName;      // user name, or the decimal uid when it has none
  std::string reason;         // Untrusted: short English reason (not for users)
  // Trusted only:
  std::string content;        // the raw bytes read
  bool readOk = false;        // the whole file was read (and was within the bound)
  bool parsed = false;        // content parsed as JSON (no comments)
  nlohmann::json document;    // the parsed document when parsed
};

constexpr uint64_t kTrustedFileMaxBytes = 4u * 1024 * 1024;

// One uncached read.
TrustedRead readTrustedJson(const std::string& path, uint64_t maxBytes = kTrustedFileMaxBytes);

// Remembers the last file version examined, so callers can act once per
// version (warn once). Thread-safe.
class TrustedFileCache {
 public:
  struct Answer {
    TrustedRead read;
    bool newVersion = false;  // differs from the last examined version
  };
  // Examines path now. newVersion is false when the file has the identity
  // (and path) of the previous call; a missing file resets the memory, so a
  // file that comes back counts as new.
  Answer examine(const std::string& path, uint64_t maxBytes = kTrustedFileMaxBytes);

 private:
  std::mutex mutex_;
  bool valid_ = false;
  std::string path_;
  FileIdentity identity_;
};

// User name for a uid, or its decimal form.
std::string userNameForUid(uint32_t uid);

}  // namespace tavora::platform
