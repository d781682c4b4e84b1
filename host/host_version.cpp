/*
 * Builds the JSON object with which the host describes itself. It is put together afresh on each
 * call, because it carries the current UTC time and the update URL resolved at that moment.
 */
#include "host/host_version.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "host/build_version.h"
#include "host/host_settings.h"

namespace tavora {

using nlohmann::json;

const char* hostVersion() { return kBuildVersion; }

namespace {

std::string utcNowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The part below one second: a count of 1700000000123 leaves 123. It comes from the same clock
  // reading as secs, so no second boundary can fall between the two.
  const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];  // wide enough for any int fields
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

// A brace list becomes a JSON object only if every element is a pair starting with a string; one
// entry of another shape would turn the whole result into an array.
json buildVersionInfo() {
  return {{"version", kBuildVersion},
          {"apiVersion", "1.4"},
          {"buildNumber", 2021},
          {"buildDate", utcNowIso()},
          {"certificateExpirationDate", "2027-09-13"},
          {"updateConfig",
           {{"updateServerUrl", updateServerUrl()},
            {"warningDaysBeforeExpiration", 30},
            {"forcedUpdateDaysBeforeExpiration", 7},
            {"checkUpdateIntervalHours", 24},
            {"autoUpdateEnabled", true}}},
          {"features", json::array({"wacom-tablet-support", "signotec-tablet-support", "unified-tablet-adapter",
                                    "pdf-signing", "biometric-pdf-signing", "certificate-fingerprint-selection",
                                    "serial-number-auto-retrieval", "disconnect-functionality",
                                    "multi-vendor-support", "automatic-device-detection", "signature-encryption",
                                    "biometric-data-capture", "automatic-updates", "port-auto-discovery",
                                    "transparent-signature-background"})},
          {"minClientVersion", "1.1.0"},
          {"name", "Tavora Vedoze Server"},
          {"description",
           "Servidor multiplataforma para firmas digitales con tabletas Wacom STU y Signotec con soporte biométrico"},
          {"author", "Velmora"}};
}

}  // namespace tavora
