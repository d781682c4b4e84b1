#include "server_fixture.h"

#include <fstream>

namespace servertest {

std::string writeScript(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << text;
  return path;
}

}  // namespace servertest
