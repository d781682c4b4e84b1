#pragma once
// What the exports share: turning a LibraryError into a result code and
// display text, and handing texts and buffers across the C boundary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/library_error.h"

namespace vpc {

// A failure as the C interface reports it.
struct ExportFailure {
  int32_t code;
  std::string message;
};

// Code and display text of a library failure.
ExportFailure to_export_failure(const LibraryError& error);
int32_t result_code_of(ErrorKind kind);

// An invalid argument: code 7 with a plain text.
inline ExportFailure invalid_argument(std::string message) { return {7, std::move(message)}; }

// Heap copy of a text for a result record; a text holding a NUL byte of its
// own becomes the empty text. Null only when the heap refuses.
char* export_text(std::string_view text);
void release_text(char*& text);

// Reading rules for request texts.
bool valid_utf8(std::string_view s);
// null, invalid UTF-8 or empty: absent.
std::optional<std::string> optional_text(const char* p);
// null or invalid UTF-8: absent; empty stays.
std::optional<std::string> kept_text(const char* p);
// null, invalid UTF-8 or empty: the empty text.
std::string text_or_empty(const char* p);

}  // namespace vpc
