// The shared object shows the C exports and nothing else.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_env.h"

TEST(SharedObject, ExportsOnlyTheCInterface) {
  auto r = testsupport::runProcess({"nm", "-D", "--defined-only", TEST_LIBRARY_SO});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> exported;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, type, name;
    if (!(f >> addr >> type >> name)) continue;
    // Text, data and weak symbols; absolute version nodes are not symbols of ours.
    if (type == "A") continue;
    exported.insert(name);
  }
  const std::set<std::string> expected = {
      "vpc_sign", "vpc_sign_file", "vpc_sign_remote_file", "vpc_dc_build_cms",
      "vpc_list_windows_certificates", "vpc_free_sign_result", "vpc_free_sign_file_result",
      "vpc_free_dc_cms", "vpc_free_cert_list", "vpc_version"};
  EXPECT_EQ(exported, expected);
}
