#include "guestprogram.h"

#include <elf.h>

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace os2ctl {
namespace {

// The guest runtime every program of this platform is linked with.
constexpr const char *kRuntimeLibrary = "libos2.so";

class File {
  public:
    explicit File(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    bool open() const { return fd_ >= 0; }
    bool read(uint64_t offset, void *out, size_t size) const {
        return ::pread(fd_, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }
    ssize_t readSome(void *out, size_t size) const { return ::pread(fd_, out, size, 0); }

  private:
    int fd_;
};

bool looksLikeText(const unsigned char *data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] == 0 || (data[i] < 0x20 && !std::isspace(data[i])))
            return false;
    return size > 0;
}

// The names of the libraries an i386 ELF file needs (its dynamic section), or nullopt if
// unreadable.
std::optional<std::vector<std::string>> neededLibraries(const File &f, const Elf32_Ehdr &eh) {
    if (eh.e_shentsize != sizeof(Elf32_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096)
        return std::nullopt;
    std::vector<Elf32_Shdr> sections(eh.e_shnum);
    if (!f.read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf32_Shdr)))
        return std::nullopt;
    std::vector<std::string> names;
    for (const Elf32_Shdr &sh : sections) {
        if (sh.sh_type != SHT_DYNAMIC || sh.sh_link >= sections.size())
            continue;
        const Elf32_Shdr &strtab = sections[sh.sh_link];
        if (sh.sh_size > (1u << 20) || strtab.sh_size > (1u << 24))
            return std::nullopt;
        std::vector<Elf32_Dyn> dyn(sh.sh_size / sizeof(Elf32_Dyn));
        std::vector<char> strings(strtab.sh_size + 1, '\0');
        if (!f.read(sh.sh_offset, dyn.data(), dyn.size() * sizeof(Elf32_Dyn)) ||
            !f.read(strtab.sh_offset, strings.data(), strtab.sh_size))
            return std::nullopt;
        for (const Elf32_Dyn &d : dyn)
            if (d.d_tag == DT_NEEDED && d.d_un.d_val < strtab.sh_size)
                names.emplace_back(strings.data() + d.d_un.d_val);
    }
    return names;
}

bool hasInterpreter(const File &f, const Elf32_Ehdr &eh) {
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum > 4096)
        return false;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph{};
        if (!f.read(eh.e_phoff + uint64_t{i} * sizeof ph, &ph, sizeof ph))
            return false;
        if (ph.p_type == PT_INTERP)
            return true;
    }
    return false;
}

} // namespace

std::optional<std::string> whyNotGuestProgram(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "not found";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    File f(path);
    if (!f.open())
        return std::string("unreadable (") + std::strerror(errno) + ")";
    unsigned char head[512] = {};
    ssize_t n = f.readSome(head, sizeof head);
    if (n < static_cast<ssize_t>(EI_NIDENT) || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        if (n >= 2 && head[0] == '#' && head[1] == '!')
            return "a script";
        return looksLikeText(head, n > 0 ? static_cast<size_t>(n) : 0) ? "a text file"
                                                                       : "not an executable file";
    }
    if (head[EI_CLASS] == ELFCLASS64)
        return "a 64-bit Linux program or library";
    if (head[EI_CLASS] != ELFCLASS32 || head[EI_DATA] != ELFDATA2LSB ||
        n < static_cast<ssize_t>(sizeof(Elf32_Ehdr)))
        return "an executable for another machine";
    Elf32_Ehdr eh{};
    std::memcpy(&eh, head, sizeof eh);
    if (eh.e_machine != EM_386)
        return "an executable for another machine";
    if (eh.e_type == ET_REL)
        return "an object file";
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        return "not an executable file";
    bool program = hasInterpreter(f, eh);
    if (!program)
        return "a library";
    auto needed = neededLibraries(f, eh);
    if (!needed)
        return "a damaged executable";
    for (const std::string &name : *needed)
        if (name == kRuntimeLibrary)
            return std::nullopt;
    return "an i386 Linux program that is not linked with the guest runtime";
}

} // namespace os2ctl
