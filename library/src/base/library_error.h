#pragma once
// The library's one failure value: a kind and a detail text, carried up to
// the exports, which map it to a result code.

#include <string>
#include <utility>
#include <variant>

namespace vpc {

enum class ErrorKind { Io, Pdf, Cms, Certificate, Signature, InvalidArgument, Internal };

struct LibraryError {
  ErrorKind kind;
  std::string detail;

  static LibraryError io(std::string d) { return {ErrorKind::Io, std::move(d)}; }
  static LibraryError pdf(std::string d) { return {ErrorKind::Pdf, std::move(d)}; }
  static LibraryError cms(std::string d) { return {ErrorKind::Cms, std::move(d)}; }
  static LibraryError certificate(std::string d) { return {ErrorKind::Certificate, std::move(d)}; }
  static LibraryError signature(std::string d) { return {ErrorKind::Signature, std::move(d)}; }
  static LibraryError invalidArgument(std::string d) { return {ErrorKind::InvalidArgument, std::move(d)}; }
  static LibraryError internal(std::string d) { return {ErrorKind::Internal, std::move(d)}; }
};

// A value or a LibraryError. Small on purpose: C++20 has no std::expected.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(LibraryError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const LibraryError& error() const { return std::get<1>(v_); }
  LibraryError&& takeError() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, LibraryError> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Unit{}; }

}  // namespace vpc

// Propagates a failed Result from the enclosing function.
#define VPC_TRY(var, expr)                         \
  auto var##_res = (expr);                         \
  if (!var##_res.ok()) return var##_res.takeError(); \
  auto var = std::move(var##_res).value()
#define VPC_CHECK(expr)                                    \
  do {                                                     \
    auto vpc_check_res_ = (expr);                          \
    if (!vpc_check_res_.ok()) return vpc_check_res_.takeError(); \
  } while (0)
