/*
 * Installs and removes MSI packages on Linux, keeping a JSON list of products and the files each
 * one placed. An install reads the package tables, unpacks into a scratch folder, finds the
 * INSTALLDIR tree there and moves its files into place one by one. It then removes what a replaced
 * product leaves over, and writes the list last. Uninstalling works from the recorded files alone
 * and does not need the package. Both operations hold the same named mutex throughout, because
 * each reads the list, changes it and writes it back.
 */
#include "host/platform/install/installer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "host/platform/files.h"
#include "host/platform/install/msi_tables.h"
#include "host/platform/locations.h"
#include "host/platform/session/named_mutex.h"
#include "host/platform/program_runner.h"

namespace tavora::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxProductsBytes = 16u << 20;
constexpr size_t kMaxPackageFiles = 100000;
constexpr int kMaxTreeDepth = 32;

// Changes ASCII letters only, so product codes compare without regard to case whatever the locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::vector<InstalledProduct> parseProducts(const std::string& text) {
  std::vector<InstalledProduct> out;
  // Exceptions are turned off, so broken JSON gives a discarded value, which is not an object and
  // yields an empty list.
  const auto doc = nlohmann::json::parse(text, nullptr, false, false);
  if (!doc.is_object() || !doc.contains("products") || !doc["products"].is_array()) return out;
  for (const auto& p : doc["products"]) {
    if (!p.is_object()) continue;
    // A missing key or a value of another type reads as an empty string instead of throwing.
    auto str = [&](const char* k) {
      const auto it = p.find(k);
      return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    InstalledProduct ip{str("productCode"), str("upgradeCode"), str("name"), str("version"), str("installDir"), {}};
    // An entry without a product code could not be looked up or uninstalled, so it is dropped.
    if (ip.productCode.empty()) continue;
    const auto files = p.find("files");
    if (files != p.end() && files->is_array()) {
      for (const auto& f : *files) {
        // These paths are later unlinked; a relative one would depend on the working directory, so
        // only absolute ones are kept.
        if (f.is_string() && !f.get<std::string>().empty() && f.get<std::string>()[0] == '/') {
          ip.files.push_back(f.get<std::string>());
        }
      }
    }
    out.push_back(std::move(ip));
  }
  return out;
}

bool writeProducts(const std::vector<InstalledProduct>& products) {
  nlohmann::ordered_json doc;
  doc["products"] = nlohmann::ordered_json::array();
  for (const auto& p : products) {
    nlohmann::ordered_json j;
    j["productCode"] = p.productCode;
    j["upgradeCode"] = p.upgradeCode;
    j["name"] = p.name;
    j["version"] = p.version;
    j["installDir"] = p.installDir;
    j["files"] = p.files;
    doc["products"].push_back(std::move(j));
  }
  const std::string path = installedProductsPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  // The result is ignored because the folder normally exists already. If it could not be made, the
  // replacement below fails and reports it. Only the last level is created, so its parent must
  // exist.
  makeDirectoryWithMode(folder, 0755);
  return replaceFileAtomically(path, folder + "/.products.json", doc.dump(2) + "\n", 0644);
}

// A private folder (0700) in the applier's temporary folder, removed with
// its contents.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = applierTempFolder() + "/tavora-msi-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The long target name of a Directory row's DefaultDir ("short|long",
// "target:source").
std::string targetName(const std::string& defaultDir) {
  // "TAVORA~1|Tavora Host:src" is cut at the colon and then at the bar, which gives "Tavora Host".
  // Without a colon the whole text is used.
  std::string t = defaultDir.substr(0, defaultDir.find(':'));
  const size_t bar = t.find('|');
  return bar == std::string::npos ? t : t.substr(bar + 1);
}

// The names from INSTALLDIR up to the first folder without a name of its
// own (a standard folder such as ProgramFilesFolder), outermost first.
std::optional<std::vector<std::string>> installDirChain(const std::vector<std::vector<std::string>>& rows) {
  std::map<std::string, std::pair<std::string, std::string>> dirs;  // id -> (parent, name)
  for (const auto& r : rows) {
    if (r.size() >= 3) dirs[r[0]] = {r[1], targetName(r[2])};
  }
  std::vector<std::string> chain;
  std::string id = "INSTALLDIR";
  // Climbs from INSTALLDIR through the parents. If INSTALLDIR is "Host" under a folder "Tavora",
  // whose parent is ProgramFilesFolder named ".", the chain is {"Tavora", "Host"}. The depth limit
  // ends the climb when rows name each other as parents.
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    const auto it = dirs.find(id);
    if (it == dirs.end()) break;
    const auto& [parent, name] = it->second;
    if (name.empty() || name == "." || parent.empty()) break;
    chain.insert(chain.begin(), name);
    id = parent;
  }
  if (chain.empty()) return std::nullopt;
  return chain;
}

// Unpacked folders whose last components are the chain; links never
// followed.
void findChain(const fs::path& dir, const std::vector<std::string>& chain, int depth, std::vector<fs::path>& found) {
  if (depth > kMaxTreeDepth) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const fs::path p = it->path();
    fs::path tail = p;
    bool match = true;
    // Compares from the last component upwards: for the chain {"Tavora", "Host"}, "x/Tavora/Host"
    // matches and "x/Host" does not.
    for (size_t i = chain.size(); i-- > 0;) {
      if (tail.filename() != chain[i]) {
        match = false;
        break;
      }
      tail = tail.parent_path();
    }
    if (match) found.push_back(p);
    // Goes on below a match as well, so a second tree with the same ending is also found and the
    // caller can refuse the ambiguity.
    findChain(p, chain, depth + 1, found);
  }
}

// Decides by content whether a file gets mode 0755: an ELF header or a "#!" line makes it a
// program. A file that cannot be read counts as none.
bool isProgram(const fs::path& file) {
  char head[4] = {};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return (n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
         (n >= 2 && head[0] == '#' && head[1] == '!');
}

// Copies source into target's folder under a temporary name and renames it
// over target.
bool placeFile(const fs::path& source, const std::string& target, unsigned mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  const size_t slash = target.rfind('/');
  StagedFile staged;
  // Staged beside the target, because a rename works only within one file system. For
  // "/opt/app/run" the temporary name is "/opt/app/.run." plus six random characters.
  bool ok = staged.create(target.substr(0, slash), "." + target.substr(slash + 1) + ".", mode);
  std::vector<char> buf(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success; a read error leaves ok false, and the staged
      // file is removed by its destructor.
      ok = n == 0;
      break;
    }
    ok = staged.write(buf.data(), static_cast<size_t>(n));
  }
  ::close(in);
  return ok && staged.commit(target);
}

// Creates the folders of relative one level at a time: "/" with "opt/tavora" makes "/opt", then
// "/opt/tavora". Existing folders keep their mode. lstat does not follow links, so a link or a
// file in the way makes it fail. An empty relative path succeeds without doing anything.
bool makeFolders(const std::string& base, const fs::path& relative) {
  // With base "/" the text starts empty, so the first folder becomes "/opt" and not "//opt".
  std::string path = base == "/" ? std::string() : base;
  for (const auto& part : relative) {
    path += "/" + part.string();
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (!makeDirectoryWithMode(path, 0755)) return false;
  }
  return true;
}

// Unlinks by name (a link is removed, never followed). False when
// something is still there.
bool removeRecordedFile(const std::string& path) {
  // A file that is already gone counts as removed, so an uninstall can be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

void removeEmptyFolders(const std::vector<std::string>& files, const std::string& installDir) {
  // Descending order puts "/i/a/b" before "/i/a", so a folder has lost its subfolders by the time
  // its own rmdir runs.
  std::set<std::string, std::greater<>> folders;
  for (const auto& f : files) {
    // Collects each parent folder strictly below installDir. For "/i/a/b/f" with installDir "/i"
    // these are "/i/a/b" and "/i/a"; installDir itself is left standing. The added slash keeps a
    // sibling such as "/i2" from matching.
    for (std::string d = f.substr(0, f.rfind('/')); d.size() > installDir.size() && d.rfind(installDir + "/", 0) == 0;
         d = d.substr(0, d.rfind('/'))) {
      folders.insert(d);
    }
  }
  for (const auto& d : folders) ::rmdir(d.c_str());  // only empty ones go
}

}  // namespace

std::string installedProductsPath() { return dataDirectory() + "/Installer/products.json"; }

// Takes no lock: the list is replaced by a rename, so a reader gets a complete old or new version.
// A list that is missing, too large or a link reads as no products.
std::vector<InstalledProduct> installedProducts() {
  const auto text = readWholeFile(installedProductsPath(), kMaxProductsBytes, true);
  if (!text) return {};
  return parseProducts(*text);
}

std::vector<std::string> relatedProducts(const std::string& upgradeCode) {
  std::vector<std::string> out;
  for (const auto& p : installedProducts()) {
    if (upper(p.upgradeCode) == upper(upgradeCode)) out.push_back(p.productCode);
  }
  return out;
}

std::optional<InstalledProduct> installedProduct(const std::string& productCode) {
  for (auto& p : installedProducts()) {
    if (upper(p.productCode) == upper(productCode)) return p;
  }
  return std::nullopt;
}

// Runs in an order that puts off changes to the system: tables, unpacking and listing are finished
// before the first file is placed. Files of an earlier product are removed only after all new ones
// are in place, and the list is written at the very end. The failure text is optional; the return
// value is kMsiSuccess or kMsiFatalError.
int installPackage(const std::string& msiPath, std::string* failure) {
  // Like msiexec's log, the cause of a failure is said, not only its code.
  auto fail = [failure](std::string why) {
    if (failure) *failure = std::move(why);
    return kMsiFatalError;
  };
  NamedMutex lock(kInstallerMutexName);
  if (!lock.valid()) return fail("no se pudo abrir el bloqueo del instalador (" + lock.path() + ")");
  const auto w = lock.wait(NamedMutex::kInfinite);
  // An abandoned lock is accepted as well, so an installer that died while holding it does not
  // block later ones.
  if (w != NamedMutex::WaitResult::Acquired && w != NamedMutex::WaitResult::Abandoned) {
    return fail("no se pudo tomar el bloqueo del instalador");
  }

  const auto props = readMsiTable(msiPath, "Property");
  const auto dirs = readMsiTable(msiPath, "Directory");
  if (!props || !dirs) return fail("msiinfo no pudo leer las tablas Property y Directory del paquete");
  std::map<std::string, std::string> prop;
  for (const auto& r : *props) {
    if (r.size() >= 2) prop[r[0]] = r[1];
  }
  // Looking up a missing property gives an empty string. Only the product code is required, since
  // the record is found by it.
  InstalledProduct product{prop["ProductCode"], prop["UpgradeCode"], prop["ProductName"], prop["ProductVersion"],
                           installDirectory(), {}};
  if (product.productCode.empty()) return fail("el paquete no tiene ProductCode");
  const auto chain = installDirChain(*dirs);
  if (!chain) return fail("el paquete no tiene una carpeta INSTALLDIR");

  ScratchFolder scratch;
  if (scratch.path().empty()) return fail("no se pudo crear la carpeta privada de extracción");
  const auto x = runProgram(kMsiextractPath, {"-C", scratch.path(), packageArgument(msiPath)}, std::chrono::minutes(10),
                            16u << 20);
  if (x.exitCode != 0) return fail("msiextract terminó con código " + std::to_string(x.exitCode));
  std::vector<fs::path> roots;
  findChain(scratch.path(), *chain, 0, roots);
  // None means the package did not unpack the expected tree; several would leave open which one to
  // install.
  if (roots.size() != 1) return fail("los ficheros de INSTALLDIR no están en el paquete");

  std::vector<fs::path> relative;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(roots[0], ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Links are left out, so only regular files get installed and recorded.
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    relative.push_back(fs::relative(it->path(), roots[0], e2));
    if (relative.size() > kMaxPackageFiles) return fail("el paquete tiene demasiados ficheros");
  }
  // The loop also ends when the iterator fails; without this check a partial listing would be
  // installed as if it were complete.
  if (ec) return fail("no se pudieron listar los ficheros extraídos");
  std::sort(relative.begin(), relative.end());

  const std::string base = product.installDir;
  // The base folder is built from the root first, since makeFolders below creates only the part
  // under it.
  if (!makeFolders("/", fs::path(base).relative_path())) return fail("no se pudo crear la carpeta de instalación " + base);
  for (const auto& rel : relative) {
    if (!makeFolders(base, rel.parent_path())) return fail("no se pudo crear la carpeta de " + rel.string());
    const fs::path source = roots[0] / rel;
    const std::string target = base + "/" + rel.string();
    // The mode comes from the file's content rather than from the unpacked copy. The rename puts a
    // new inode in place, so a process running the old program keeps its own file.
    if (!placeFile(source, target, isProgram(source) ? 0755 : 0644)) return fail("no se pudo colocar " + target);
    product.files.push_back(target);
  }

  // A major upgrade: the earlier product of this upgrade code goes, with
  // the files that the new one no longer brings.
  std::vector<InstalledProduct> kept;
  const std::set<std::string> now(product.files.begin(), product.files.end());
  for (auto& p : installedProducts()) {
    // Reinstalling the same product code also replaces its old record, so a code is not listed
    // twice. An empty upgrade code matches nothing; otherwise unrelated products without one would
    // replace each other.
    const bool replaced = upper(p.productCode) == upper(product.productCode) ||
                          (!product.upgradeCode.empty() && upper(p.upgradeCode) == upper(product.upgradeCode));
    if (!replaced) {
      kept.push_back(std::move(p));
      continue;
    }
    std::vector<std::string> gone;
    for (const auto& f : p.files) {
      // Files that the new product also has were just overwritten and must stay. If the old one
      // listed a and b and the new one has b and c, only a is removed.
      if (!now.count(f) && removeRecordedFile(f)) gone.push_back(f);
    }
    removeEmptyFolders(gone, p.installDir);
  }
  kept.push_back(std::move(product));
  return writeProducts(kept) ? kMsiSuccess : fail("no se pudo escribir " + installedProductsPath());
}

// Returns kMsiUnknownProduct when the code is not listed, and kMsiSuccess only when all recorded
// files are gone and the list is written.
int uninstallProduct(const std::string& productCode) {
  NamedMutex lock(kInstallerMutexName);
  if (!lock.valid()) return kMsiFatalError;
  const auto w = lock.wait(NamedMutex::kInfinite);
  if (w != NamedMutex::WaitResult::Acquired && w != NamedMutex::WaitResult::Abandoned) return kMsiFatalError;

  auto products = installedProducts();
  const auto it = std::find_if(products.begin(), products.end(),
                               [&](const InstalledProduct& p) { return upper(p.productCode) == upper(productCode); });
  if (it == products.end()) return kMsiUnknownProduct;
  std::vector<std::string> left, gone;
  // Sorts each file by whether its removal worked; only folders of removed files are then tried.
  for (const auto& f : it->files) (removeRecordedFile(f) ? gone : left).push_back(f);
  removeEmptyFolders(gone, it->installDir);
  if (left.empty()) {
    // Erasing invalidates the iterator, so the folders are cleaned up before this, while
    // installDir can still be read from it.
    products.erase(it);
  } else {
    // The product stays listed with just the files that resisted, so a later call can try those
    // again. This call still reports kMsiFatalError.
    it->files = left;
  }
  if (!writeProducts(products)) return kMsiFatalError;
  return left.empty() ? kMsiSuccess : kMsiFatalError;
}

}  // namespace tavora::platform
