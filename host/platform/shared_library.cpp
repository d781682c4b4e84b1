/*
 * Owns at most one dlopen handle and turns loader failures into the two module error codes.
 * Opening again or being assigned to first closes the library held, and a move empties its source,
 * so a handle is closed once.
 */
#include "host/platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

namespace tavora::platform {

SharedLibrary::~SharedLibrary() { close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool SharedLibrary::open(const std::string& path, uint32_t& errorCode, std::string* detail) {
  // The old library goes first, so a failed open leaves the object closed.
  close();
  errorCode = 0;
  if (path.empty()) {
    errorCode = kModuleNotFound;
    if (detail) *detail = "no library path";
    return false;
  }
  // Clears any earlier error, so the text read after a failure belongs to this dlopen.
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  const char* why = dlerror();
  if (detail) *detail = why ? why : "";
  struct stat st {};
  // A file that exists but was refused counts as kBadModuleFormat, also when the real cause is a
  // missing dependency; detail then names it.
  errorCode = ::stat(path.c_str(), &st) == 0 ? kBadModuleFormat : kModuleNotFound;
  return false;
}

void SharedLibrary::close() {
  // Addresses obtained from symbol() must not be used after this.
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace tavora::platform
