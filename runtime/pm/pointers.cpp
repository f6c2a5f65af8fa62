// Pointers and icons: the images live in the server, which decodes icon files and picks the
// device form for the display; here files and resources are read, checked and handed over.
#include "pm.h"

#include "core/batch.h"
#include "core/fault.h"
#include "core/link.h"
#include "core/process.h"
#include "iconfile/iconfile.h"
#include "kernel/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Icon files are small; anything larger than this is not one we take in.
constexpr size_t kMaxIconFile = 960 * 1024;

// Handles this process reserved from the server, so that a sound icon file is named here and
// handed over without waiting for an answer: a folder of icons costs no round trip an icon.
class ReservedHandles {
  public:
    HPOINTER take() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (pid_ != os2::process::pid()) {
                pid_ = os2::process::pid();
                ranges_.clear();
                ask_ = kFirstBatch;
            }
            if (HPOINTER h = nextLocked())
                return h;
        }
        // The request may run messages sent to this thread meanwhile, and one of them may load an
        // icon too: the lock is not held across it. Each request waits for the server to take
        // every icon sent before it, so a process that keeps loading asks for more each time.
        uint32_t ask;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ask = ask_;
            ask_ = std::min(ask_ * 4, kMostBatch);
        }
        os2wire::WinRef ref{ask, os2wire::kSeveralBatches};
        os2::link::Answer a;
        if (!os2::link::call(os2wire::kOpPointerReserve, &ref, sizeof ref, &a) || a.reply.rc != 0 ||
            a.reply.value[1] == 0)
            return NULLHANDLE;
        std::lock_guard<std::mutex> guard(lock_);
        // An older server names one range in the answer alone.
        if (a.extraSize >= 2 * sizeof(uint32_t)) {
            for (size_t at = 0; at + 2 * sizeof(uint32_t) <= a.extraSize;
                 at += 2 * sizeof(uint32_t)) {
                uint32_t range[2];
                std::memcpy(range, a.extra + at, sizeof range);
                if (range[1] != 0)
                    ranges_.push_back({range[0], range[0] + range[1]});
            }
        } else {
            ranges_.push_back({a.reply.value[0], a.reply.value[0] + a.reply.value[1]});
        }
        return nextLocked();
    }

  private:
    struct Range {
        uint32_t next, end;
    };
    HPOINTER nextLocked() {
        while (!ranges_.empty() && ranges_.front().next == ranges_.front().end)
            ranges_.pop_front();
        return ranges_.empty() ? NULLHANDLE : ranges_.front().next++;
    }

    // Each request waits for the server to have taken every icon before it, so a folder of ten
    // thousand asks four times (1024, then 4096 each time) rather than seven; what a process
    // reserves and does not use is only numbers, counted against its quota until it ends.
    static constexpr uint32_t kFirstBatch = 1024;
    static constexpr uint32_t kMostBatch = 4096;
    std::mutex lock_;
    uint32_t pid_ = 0;
    uint32_t ask_ = kFirstBatch;
    std::deque<Range> ranges_;
};

ReservedHandles &reservedHandles() {
    static ReservedHandles *handles = new ReservedHandles; // for the process's whole life
    return *handles;
}

HPOINTER fromBytes(const unsigned char *data, size_t size, const std::string &source) {
    if (size == 0 || size > kMaxIconFile) {
        os2::pm::setError(PMERR_INVALID_RESOURCE_FORMAT);
        return NULLHANDLE;
    }
    os2wire::PointerData d{};
    d.size = static_cast<uint32_t>(size);
    std::strncpy(d.source, source.c_str(), sizeof d.source - 1);
    // A file the server will take, by the server's own reader, goes over without a wait; anything
    // else (Windows icons, damaged files) waits for the server's verdict, which its log explains.
    // Of a sound file only the form the screen shows goes: the server keeps no more, and a folder
    // of icons then costs the socket a fraction of the bytes.
    auto forms = os2::icon::checkOs2(std::span<const uint8_t>(data, size));
    if (forms) {
        if (HPOINTER h = reservedHandles().take()) {
            const os2::icon::Display screen{os2::pm::screenWidth(), os2::pm::screenHeight(),
                                            os2::icon::kSessionColors};
            auto form = os2::icon::extractForm(std::span<const uint8_t>(data, size),
                                               (*forms)[os2::icon::chooseForm(*forms, screen)]);
            if (form && form->size() < size) {
                data = form->data();
                size = form->size();
                d.size = static_cast<uint32_t>(size);
            }
            d.hptr = h;
            // Held with the others a folder of icons hands over, and sent before anything this
            // process says next: whoever learns of the handle finds the icon there.
            os2wire::Part held[2] = {{&d, sizeof d}, {data, size}};
            if (os2::batch::hold(os2wire::kOpPointerFromData, held, 2))
                return h;
            d.hptr = 0;
        }
    }
    os2wire::Part parts[2] = {{&d, sizeof d}, {data, size}};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpPointerFromData, parts, 2, &a) || a.reply.rc != 0) {
        os2::pm::setErrorFromServer(a.reply.rc ? a.reply.rc : PMERR_INVALID_HPTR);
        return NULLHANDLE;
    }
    return a.reply.value[0];
}

enum class FileRead { Read, Missing, Refused };

// A bare name ("X.ICO") resolves to a file in the working directory, which is opened by its last
// component alone while the directory stays the one it was resolved against: the kernel then
// walks one name instead of the whole path, for every icon of a folder.
int openIcon(const std::string &host, bool inWorkingDir, uint64_t workingDir) {
    if (inWorkingDir) {
        const size_t slash = host.rfind('/');
        int fd = ::openat(AT_FDCWD, host.c_str() + slash + 1, O_RDONLY | O_CLOEXEC);
        if (os2::paths::workingDirChanges() == workingDir)
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    return ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
}

FileRead readFile(const std::string &host, bool inWorkingDir, uint64_t workingDir,
                  std::vector<unsigned char> *out) {
    int fd = openIcon(host, inWorkingDir, workingDir);
    if (fd < 0)
        return errno == ENOENT ? FileRead::Missing : FileRead::Refused;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<size_t>(st.st_size) <= kMaxIconFile;
    if (ok) {
        out->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out->size()) {
            ssize_t n = ::read(fd, out->data() + done, out->size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ok = done == out->size();
    }
    ::close(fd);
    return ok ? FileRead::Read : FileRead::Refused;
}

} // namespace

using namespace os2::pm;

extern "C" {

HPOINTER APIENTRY WinLoadFileIcon(PCSZ pszFileName, BOOL) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinLoadFileIcon", &code))
        return NULLHANDLE;
    if (pszFileName == nullptr || *pszFileName == '\0')
        return NULLHANDLE;
    // The name as spelled is tried first; only when no such host file exists is the folder
    // searched for one that differs in case, so a folder of icons costs no lookup an icon.
    const uint64_t workingDir = os2::paths::workingDirChanges();
    const std::string_view name(pszFileName);
    const bool inWorkingDir =
        name.find_first_of(":\\/") == std::string_view::npos && name != "." && name != "..";
    os2::paths::HostPath path = os2::paths::guestToHost(pszFileName, os2::paths::Last::AsSpelled);
    // One buffer a thread for a folder of icons; a load nested in a message handled while this
    // one waits for the server has its own.
    thread_local std::vector<unsigned char> tBuffer;
    thread_local bool tInUse = false;
    std::vector<unsigned char> nested;
    std::vector<unsigned char> &bytes = tInUse ? nested : tBuffer;
    struct Claim {
        bool &inUse;
        bool outer;
        ~Claim() {
            if (outer)
                inUse = false;
        }
    } claim{tInUse, !tInUse};
    tInUse = true;
    FileRead read =
        path ? readFile(path.host, inWorkingDir, workingDir, &bytes) : FileRead::Refused;
    if (read == FileRead::Missing) {
        path = os2::paths::guestToHost(pszFileName);
        read = path ? readFile(path.host, inWorkingDir, workingDir, &bytes) : FileRead::Refused;
    }
    if (read != FileRead::Read)
        return NULLHANDLE; // not readable as an icon: the caller picks a substitute
    return fromBytes(bytes.data(), bytes.size(), path.guest);
}

BOOL APIENTRY WinFreeFileIcon(HPOINTER hptr) {
    return WinDestroyPointer(hptr);
}

HPOINTER APIENTRY WinLoadPointer(HWND, HMODULE hmod, ULONG idres) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinLoadPointer", &code)) {
        setError(code ? code : PMERR_RESOURCE_NOT_FOUND);
        return NULLHANDLE;
    }
    const unsigned char *data;
    ULONG size;
    if (!findResource(hmod, RT_POINTER, idres, &data, &size)) {
        setError(PMERR_RESOURCE_NOT_FOUND);
        return NULLHANDLE;
    }
    return fromBytes(data, size, "resource " + std::to_string(idres));
}

BOOL APIENTRY WinDestroyPointer(HPOINTER hptr) {
    os2wire::WinRef ref{static_cast<uint32_t>(hptr), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpPointerDestroy, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setError(PMERR_INVALID_HPTR);
        return FALSE;
    }
    return TRUE;
}

HPOINTER APIENTRY WinQuerySysPointer(HWND, LONG iptr, BOOL) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("WinQuerySysPointer", &code)) {
        setError(code ? code : PMERR_PARAMETER_OUT_OF_RANGE);
        return NULLHANDLE;
    }
    os2wire::WinRef ref{static_cast<uint32_t>(iptr), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpPointerSystem, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setError(PMERR_PARAMETER_OUT_OF_RANGE);
        return NULLHANDLE;
    }
    return a.reply.value[0];
}

BOOL APIENTRY WinQueryPointerInfo(HPOINTER hptr, PPOINTERINFO pPointerInfo) {
    if (pPointerInfo == nullptr)
        return FALSE;
    os2wire::WinRef ref{static_cast<uint32_t>(hptr), 0};
    os2::link::Answer a;
    if (!os2::link::call(os2wire::kOpPointerInfo, &ref, sizeof ref, &a) || a.reply.rc != 0) {
        setError(PMERR_INVALID_HPTR);
        return FALSE;
    }
    *pPointerInfo = POINTERINFO{};
    pPointerInfo->fPointer = FALSE;
    pPointerInfo->xHotspot = static_cast<LONG>(a.reply.value[2]);
    // PM counts the hotspot from the bottom; the image rows run top first.
    pPointerInfo->yHotspot =
        static_cast<LONG>(a.reply.value[1]) - 1 - static_cast<LONG>(a.reply.value[3]);
    return TRUE;
}

} // extern "C"
