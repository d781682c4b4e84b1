#pragma once
// The privileged side of an update: the checks on the private copy of a
// pending installer, its installation and the host's relaunch. The entry
// points (triggerUpdaterTask, applyPendingUpdate) are in updatecoord.h.

#include <string>

namespace tavora::updatecoord {

// 209,715,200 bytes: exactly this passes, one more is refused.
inline constexpr uint64_t kMaxPendingInstallerBytes = 209715200;
inline constexpr const char* kHostExecutableName = "tavora_vedoze_host";
inline constexpr const char* kPrivateApplyPrefix = "TavoraVedozeApply-";
// Held by an applier for its whole run, machine-wide.
inline constexpr const char* kApplierMutexName = "Global\\TavoraVedozeUpdaterApply";

// Logs the rejection, deletes pending.json; always 1.
int rejectPendingUpdate(const std::string& reason);
// A fresh folder only this user (root, for the task) can reach; empty on
// failure with errnoOut set.
std::string createPrivateApplyDirectory(int* errnoOut = nullptr);
// Copies the pending installer into destination when it is a plain file of
// one name, within the size limit and really inside updatesFolder; reason
// holds the refusal otherwise.
bool copyMsiSafely(const std::string& source, const std::string& updatesFolder, const std::string& destination,
                   std::string& reason);
// Starts the host from this program's folder as the console user; logs the
// outcome (with or without the update applied) and never fails its caller.
void relaunchHostInUserSession(bool updated = true);

}  // namespace tavora::updatecoord
