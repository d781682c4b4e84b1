#pragma once
// Starts a program that outlives its starter: a new session of its own,
// reparented away from us, standard streams on /dev/null, no descriptor of
// ours. Optionally as another user (the caller must be root for that).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavora::platform {

struct DetachedUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;  // for the supplementary groups
};

// 0 when the program was executed; otherwise the errno of the step that
// failed (the program never ran).
int startDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const std::string& workingFolder,
                  const std::optional<DetachedUser>& asUser = std::nullopt);

}  // namespace tavora::platform
