// The layer check against a small tree of its own: what its table allows
// passes, and each kind of forbidden include is named with its line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace fs = std::filesystem;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testsupport::writeFile(p, text);
}

constexpr const char* kReadme = R"(# Tree

## Layers

| Folder | Holds | May include |
| --- | --- | --- |
| `library/src/pdf/` | the PDF layer | |
| `library/src/` | the pipeline | `library/src/pdf/` |
| `host/platform/` | the OS layer | |
| `host/helpers.*` | helpers | `host/platform/` |
| `host/server/` | the server | `host/helpers.*`, `host/platform/` |
| `host/` | start-up | `host/helpers.*`, `host/server/` |

| File | May also include | Why |
| --- | --- | --- |
| `host/platform/tray.cpp` | `host/helpers.h` | it logs |

## Next
)";

struct Tree {
  TempDir dir;
  Tree() {
    put(dir / "README.md", kReadme);
    put(dir / "library/src/pdf/doc.h", "#include <qpdf/QPDF.hh>\n#include <vector>\n");
    put(dir / "library/src/sign.cpp", "#include \"pdf/doc.h\"\n#include <openssl/evp.h>\n");
    put(dir / "host/platform/tray.cpp", "#include <X11/Xlib.h>\n#include \"host/helpers.h\"\n");
    put(dir / "host/helpers.h", "#include \"host/platform/files.h\"\n");
    put(dir / "host/platform/files.h", "#include <sys/stat.h>\n");
    put(dir / "host/server/server.cpp", "#include \"host/helpers.h\"\n#include <string>\n");
    put(dir / "host/main.cpp", "#include \"host/server/server.cpp\"\n#include <cstdio>\n");
  }
  testsupport::ProcessResult check() const {
    return runProcess({"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/scripts/check-layers", "--root",
                       dir.path().string()});
  }
};

}  // namespace

TEST(CheckLayers, PassesWhatTheTableAllowsAndNamesEachForbiddenInclude) {
  {
    Tree tree;
    const auto r = tree.check();
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
  }
  const struct {
    const char* file;
    const char* text;
    const char* report;
  } cases[] = {
      // A lower layer reaching up.
      {"host/platform/files.h", "#include <sys/stat.h>\n#include \"host/server/server.cpp\"\n",
       "host/platform/files.h:2: host/platform/ may not include host/server/"},
      // The same through angle brackets (the checkout is on the include
      // path), from a file of one of the rarer suffixes.
      {"host/platform/files.ipp", "#include <host/server/server.cpp>\n",
       "host/platform/files.ipp:1: host/platform/ may not include host/server/"},
      {"library/src/pdf/doc.h", "#include \"sign.cpp\"\n", "library/src/pdf/doc.h:1: library/src/pdf/ may not include library/src/"},
      // The file exception is for that file alone.
      {"host/platform/other.cpp", "#include \"host/helpers.h\"\n",
       "host/platform/other.cpp:1: host/platform/ may not include host/helpers.*"},
      // System headers of the platform outside the platform layers.
      {"host/server/server.cpp", "#include <X11/Xlib.h>\n", "host/server/server.cpp:1: <X11/Xlib.h>, a platform header"},
      {"host/server/server.cpp", "#include <unistd.h>\n", "host/server/server.cpp:1: <unistd.h>, a platform header"},
      // qpdf outside the PDF layer, libcurl outside its named files.
      {"library/src/sign.cpp", "#include <qpdf/QPDF.hh>\n", "library/src/sign.cpp:1: <qpdf/QPDF.hh> outside library/src/pdf/*"},
      {"host/server/server.cpp", "#include <curl/curl.h>\n", "host/server/server.cpp:1: <curl/curl.h> outside"},
      // A folder the table does not know, and a header that is not there.
      {"host/extra/thing.cpp", "#include <string>\n", "host/extra/thing.cpp: its folder has no row in the table"},
      {"host/main.cpp", "#include \"host/gone.h\"\n", "host/main.cpp:1: \"host/gone.h\" is not a file of the project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Tree tree;
    put(tree.dir / c.file, c.text);
    const auto r = tree.check();
    EXPECT_EQ(1, r.exitCode) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
  }
}
