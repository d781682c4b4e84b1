#pragma once
// Calls into a tablet from the commands. A tablet's code may throw (the STU
// protocol code does); its exception never reaches the router: the call
// answers its fallback and an ERROR line names the operation.

#include <exception>
#include <string>
#include <utility>

namespace tavora {

void logDeviceFault(const char* operation, const char* what);

template <typename T, typename Call>
T guardedDeviceCall(const char* operation, T fallback, Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const std::exception& e) {
    logDeviceFault(operation, e.what());
  } catch (...) {
    logDeviceFault(operation, "excepción desconocida");
  }
  return fallback;
}

}  // namespace tavora
