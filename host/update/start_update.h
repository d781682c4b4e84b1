#pragma once

namespace tavora::updatecoord {

// The pending update at start: the update task is started at most once
// per pending version (remembered in the user's UpdateAttemptedVersion),
// so a refused or failed update can't make every start quit again. True
// when the task started and the host should end now.
bool startPendingUpdateAtStart();

}  // namespace tavora::updatecoord
