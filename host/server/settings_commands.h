#pragma once
// The settings commands: what settings.json holds, as the host reads it.

#include <string>

#include <nlohmann/json.hpp>

namespace tavora {

namespace settingscmdtext {
inline constexpr const char* kUntrusted =
    "settings.json ignorado: no lo creó un administrador. Un administrador debe volver a crearlo o fijar su "
    "propietario (sudo chown root:root <ruta> && sudo chmod 644 <ruta>)";
inline constexpr const char* kUtf16 =
    "el fichero esta guardado en UTF-16; debe guardarse en UTF-8 (guárdelo como UTF-8 sin BOM)";
inline constexpr const char* kNotObject = "el contenido no es un objeto JSON (debe empezar por '{')";
inline constexpr const char* kReload = "Recarga de settings.json solicitada desde la UI";
}  // namespace settingscmdtext

// "********" for a set secret, "" for an empty one.
std::string maskSecret(const std::string& secret);

// The effective-settings document, read afresh; secrets masked.
nlohmann::json buildEffectiveSettings();

}  // namespace tavora
