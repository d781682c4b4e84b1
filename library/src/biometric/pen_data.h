#pragma once
// The pen-data text: semicolon-separated header lines and one line per pen
// sample, the form in which captured signatures travel.

#include <cstdint>
#include <string>

#include "biometric/biometric_input.h"

namespace vpc {

inline constexpr char kBioHeaderColumns[] =
    "MAX_X;MAX_Y;MAX_PRESS;LCD_WIDTH;LCD_HEIGHT;LX;RX;TY;BY;TIME_START;TIME_END;HARDWARE;SOFTWARE;"
    "EXTRA";
inline constexpr char kBioSampleColumns[] = "X;Y;PRESS;SW;TIME";

// dd/mm/yyyy@hh:mm:ss in UTC.
std::string format_biodata_time(std::int64_t time_ms);

// A whole value gets exactly one decimal ("40.0"); any other the shortest
// form that reads back to the same value, never in exponent form.
std::string format_gps_float(double value);
std::string format_gps_float(float value);

// The whole text; `captured.software` is written as given (the pipeline
// extends it before calling).
std::string write_biodata_csv(const BioCaptured& captured);

// write_biodata_csv followed by base64.
std::string encode_biodata_csv(const BioCaptured& captured);

}  // namespace vpc
