#pragma once
// Lenient readers of JSON members: a member of the wrong type counts as
// missing. Shared by the signing, logging and settings commands.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tavora {

// The member's text when object is an object holding key as a string; else "".
std::string jsonStringOr(const nlohmann::json& object, const std::string& key);

// The member when it is an object; else one shared null value.
const nlohmann::json& jsonObjectOr(const nlohmann::json& object, const std::string& key);

// The member as a 32-bit integer when it is a number (a fraction truncated
// toward zero); fallback when it is missing, no number (a boolean is none),
// or outside the 32-bit range.
int32_t jsonIntOr(const nlohmann::json& object, const std::string& key, int32_t fallback);

// The member when it is a boolean; else false (a number is no boolean).
bool jsonBoolOr(const nlohmann::json& object, const std::string& key);

// A JSON number as a 32-bit integer, truncated toward zero; false when it is
// no number or does not fit.
bool jsonNumberToInt32(const nlohmann::json& value, int32_t& out);

}  // namespace tavora
