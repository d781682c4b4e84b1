// settings.json through the host's one trusted read.

#include "host/data_dir.h"
#include "host/server/signing_overrides.h"

namespace tavora {

std::string settingsFileLocation() { return settingsFilePath(); }

// A missing file leaves the state at its defaults. An untrusted one passes on its detail but not
// its content, so callers have no text to use by mistake.
SettingsFileState readSettingsFileState() {
  SettingsRead read = readSettings();
  SettingsFileState state;
  if (!read.exists) return state;
  if (!read.trusted) {
    state.kind = SettingsFileState::Kind::Untrusted;
    state.untrustedDetail = std::move(read.untrustedDetail);
    return state;
  }
  state.kind = SettingsFileState::Kind::Trusted;
  state.readOk = read.readOk;
  state.content = std::move(read.content);
  return state;
}

}  // namespace tavora
