/*
 * Reads two things about a file without running it: a stamp of time and size, and a version string
 * kept in an ELF note. The version lookup goes from the ELF header to the section table, then to
 * the section names, and finally walks the entries of the matching note section. Sizes taken from
 * the file are capped before memory is allocated for them.
 */
#include "host/platform/install/executable_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tavora::platform {

FileStamp readFileStamp(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  s.lastWriteTime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  s.size = static_cast<uint64_t>(st.st_size);
  s.valid = true;
  return s;
}

// Two invalid stamps do not count as the same, so a missing file does not look unchanged.
bool sameStamp(const FileStamp& a, const FileStamp& b) {
  return a.valid && b.valid && a.lastWriteTime == b.lastWriteTime && a.size == b.size;
}

namespace {

// Fills the whole buffer or fails; reaching the end of the file early is a failure too.
bool readAt(int fd, uint64_t offset, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool versionFromNotes(const std::vector<char>& data, std::string& version) {
  size_t pos = 0;
  const size_t ownerLen = std::strlen(kVersionNoteOwner) + 1;
  while (pos + sizeof(Elf64_Nhdr) <= data.size()) {
    Elf64_Nhdr h;
    std::memcpy(&h, data.data() + pos, sizeof h);
    pos += sizeof h;
    // Name and description are each padded to four bytes: the owner "Tavora" with its NUL takes 7
    // bytes and occupies 8.
    const size_t nameLen = (h.n_namesz + 3u) & ~3u;
    const size_t descLen = (h.n_descsz + 3u) & ~3u;
    if (pos + nameLen + descLen > data.size()) return false;
    if (h.n_type == kVersionNoteType && h.n_namesz == ownerLen &&
        std::memcmp(data.data() + pos, kVersionNoteOwner, ownerLen) == 0) {
      const char* desc = data.data() + pos + nameLen;
      // The text may be padded with NULs or fill the field without one, so the length is bounded
      // by n_descsz.
      version.assign(desc, strnlen(desc, h.n_descsz));
      return !version.empty();
    }
    pos += nameLen + descLen;
  }
  return false;
}

}  // namespace

bool readExecutableVersion(const std::string& path, std::string& version) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  Elf64_Ehdr eh;
  // Runs once; each break leads to the single close below with ok still false.
  do {
    if (!readAt(fd, 0, &eh, sizeof eh)) break;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) break;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
      break;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!readAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) break;
    const Elf64_Shdr& strs = sections[eh.e_shstrndx];
    if (strs.sh_size > (1u << 20)) break;
    // The extra zero byte ends the last name, so strcmp below stays inside the buffer even when
    // the table lacks its final NUL.
    std::vector<char> names(strs.sh_size + 1, '\0');
    if (!readAt(fd, strs.sh_offset, names.data(), strs.sh_size)) break;
    for (const auto& s : sections) {
      if (s.sh_type != SHT_NOTE || s.sh_name >= strs.sh_size) continue;
      if (std::strcmp(names.data() + s.sh_name, kVersionNoteSection) != 0) continue;
      if (s.sh_size > 4096) break;
      std::vector<char> data(s.sh_size);
      if (readAt(fd, s.sh_offset, data.data(), data.size())) ok = versionFromNotes(data, version);
      // Only the first section of this name counts, whether or not its note could be read.
      break;
    }
  } while (false);
  ::close(fd);
  return ok;
}

}  // namespace tavora::platform
