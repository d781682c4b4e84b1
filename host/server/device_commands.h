#pragma once
// Pieces of the tablet commands that other command families and the tests
// name.

#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "host/devices/tablet_device.h"

namespace tavora {

// The JSON description connectDevice answers with; type stands in for the
// record's own deviceType.
nlohmann::json deviceInfoToJson(const DeviceInfo& info, const std::string& type);

// The 21 operations that reach the connected tablet.
const std::unordered_set<std::string>& deviceCommandNames();

namespace devicetext {
inline constexpr const char* kCategory = "Device";
inline constexpr const char* kNeedIdAndType = "Se requiere deviceId y deviceType";
inline constexpr const char* kUnsupportedType = "Tipo de dispositivo no soportado aun en host nativo: ";
inline constexpr const char* kConnectFailed = "No se pudo conectar con el dispositivo ";
inline constexpr const char* kEmptyImage = ": imagen vacía (campos imageData/data/image ausentes)";
inline constexpr const char* kPdfNotShown = "No se pudo mostrar el PDF en el dispositivo";
inline constexpr const char* kUnsupportedCommand = "Comando no soportado: ";
}  // namespace devicetext

}  // namespace tavora
