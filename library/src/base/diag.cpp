#include "base/diag.h"

#include <cstdio>
#include <string>

namespace vpc {

void diag_line(std::string_view text) {
  // One write per line so that lines of concurrent calls do not interleave.
  std::string line;
  line.reserve(text.size() + 14);
  line.append("[pades_core] ").append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vpc
