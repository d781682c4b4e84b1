#pragma once
// A library loaded at run time by path, and its exported symbols. Error
// codes are the host's Windows-style module errors, so callers word their
// messages the same on every platform.

#include <cstdint>
#include <string>

namespace tavora::platform {

inline constexpr uint32_t kModuleNotFound = 126;  // no such file, or no path at all
inline constexpr uint32_t kBadModuleFormat = 193;  // the file is not a loadable library

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at path (all symbols bound now, kept local to it). An
  // empty path fails with kModuleNotFound. On failure errorCode tells why
  // and detail holds the loader's own text.
  bool open(const std::string& path, uint32_t& errorCode, std::string* detail = nullptr);
  void close();
  bool isOpen() const { return handle_ != nullptr; }
  // The address of an exported symbol, null when it is missing.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace tavora::platform
