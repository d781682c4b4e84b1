#pragma once

namespace tavora::updatecoord {

// The applier's --configure-task: lets ordinary users start the update
// task. 0 done or already done, 1 any failure.
int configureTaskAccess();

}  // namespace tavora::updatecoord
