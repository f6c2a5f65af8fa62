// Threads, information blocks, time and sound.
#include "core/fault.h"
#include "core/journal.h"
#include "core/process.h"
#include "kernel/modules.h"
#include "wire.h"

#include <os2.h>
#include <process.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <unistd.h>

// Implements OS/2-style thread, information block, sleep, beep, clock and exit calls on top of
// POSIX threads and Linux process data. The process block is built once and shared by all threads,
// while each thread fills its own thread block on first request. A new thread gets its start data
// from the creator's stack, so the two meet at a semaphore before the creator returns. The module
// whose code a thread runs is counted before the thread exists and released as it unwinds, which
// ties thread start and the exit calls together.
extern char **environ;

namespace {

struct ThreadBlocks {
    TIB tib{};
    TIB2 tib2{};
};

thread_local ThreadBlocks tBlocks;

std::string commandBlock() {
    // OS/2's form: the program name, NUL, the arguments separated by blanks, NUL, NUL.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string program = raw.substr(0, raw.find('\0'));
    std::string args;
    size_t pos = raw.find('\0');
    // Each round takes the text between two NULs. For "prog", "a", "b", raw holds 9 bytes with
    // NULs at 4, 6 and 8: the rounds add "a" and "b", then pos 8 ends the loop because nothing
    // follows the last NUL. The block becomes prog, NUL, "a b", NUL, NUL.
    while (pos != std::string::npos && pos + 1 < raw.size()) {
        size_t next = raw.find('\0', pos + 1);
        if (!args.empty())
            args += ' ';
        args += raw.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
    }
    std::string block = program;
    block += '\0';
    block += args;
    block += '\0';
    block += '\0';
    return block;
}

std::string environmentBlock() {
    std::string block;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        block += *e;
        block += '\0';
    }
    // An extra NUL after the last entry's own marks the end of the list.
    block += '\0';
    return block;
}

// The block points into the static strings, which must not change once filled, or the pointers
// handed out would dangle. The environment is a snapshot from the first call, so later changes to
// environ don't show up here.
PIB *processBlock() {
    static std::once_flag once;
    static PIB pib{};
    static std::string cmd, env;
    std::call_once(once, [] {
        cmd = commandBlock();
        env = environmentBlock();
        pib.pib_ulpid = static_cast<ULONG>(::getpid());
        pib.pib_ulppid = static_cast<ULONG>(::getppid());
        pib.pib_hmte = os2::modules::executableHandle();
        pib.pib_pchcmd = cmd.data();
        pib.pib_pchenv = env.data();
        pib.pib_flstatus = 0;
        pib.pib_ultype = 3; // a Presentation Manager process
    });
    return &pib;
}

TIB *threadBlock() {
    ThreadBlocks &b = tBlocks;
    // A null tib_ptib2 means this thread's block is not filled yet. If the stack query below
    // fails, the stack fields stay null and later calls don't retry.
    if (b.tib.tib_ptib2 == nullptr) {
        b.tib2.tib2_ultid = os2::process::threadId();
        b.tib2.tib2_ulpri = 0x0200; // regular class, level 0
        b.tib2.tib2_version = 20;
        b.tib.tib_ptib2 = &b.tib2;
        b.tib.tib_version = 20;
        b.tib.tib_ordinal = b.tib2.tib2_ultid;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *stack = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attr, &stack, &size);
            // pthread_attr_getstack gives the lowest address, so adding the size yields the end
            // just past the highest byte.
            b.tib.tib_pstacklimit = static_cast<char *>(stack) + size;
            b.tib.tib_pstack = stack;
            pthread_attr_destroy(&attr);
        }
    }
    return &b.tib;
}

// Lives on the stack of _beginthread, and is valid for the new thread only until it posts started.
struct ThreadStart {
    void (*start)(void *);
    void *arg;
    sem_t started;
    uint32_t tid;
    HMODULE module; // whose code the thread runs: counted until the thread ends
};

// Counts the thread out of its module however it ends: by returning, or by _endthread or
// DosExit, whose unwinding runs this too.
class ModuleThread {
  public:
    explicit ModuleThread(HMODULE module) : module_(module) {}
    ~ModuleThread() { os2::modules::threadEnded(module_); }
    ModuleThread(const ModuleThread &) = delete;
    ModuleThread &operator=(const ModuleThread &) = delete;

  private:
    HMODULE module_;
};

void *threadMain(void *p) {
    auto *s = static_cast<ThreadStart *>(p);
    void (*start)(void *) = s->start;
    void *arg = s->arg;
    // Takes its own copy of the module handle, so the destructor never needs s, which is gone by
    // then.
    ModuleThread counted(s->module);
    // Must be stored before the post, since the creator reads it as soon as it wakes.
    s->tid = os2::process::threadId();
    sem_post(&s->started); // s belongs to the creator from here on
    start(arg);
    return nullptr;
}

} // namespace

extern "C" {

APIRET APIENTRY DosGetInfoBlocks(PTIB *pptib, PPIB *pppib) {
    OS2_FAULT_RC("DosGetInfoBlocks", ERROR_INVALID_PARAMETER);
    // Either pointer may be null, and that block is then neither built nor returned.
    if (pptib != nullptr)
        *pptib = threadBlock();
    if (pppib != nullptr)
        *pppib = processBlock();
    return NO_ERROR;
}

APIRET APIENTRY DosSleep(ULONG msec) {
    OS2_FAULT_RC("DosSleep", ERROR_INTERRUPT);
    if (msec == 0) {
        sched_yield();
        return NO_ERROR;
    }
    timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    // On a signal, nanosleep writes the time left back into ts, so the retry sleeps only the
    // remainder. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}

APIRET APIENTRY DosBeep(ULONG freq, ULONG dur) {
    OS2_FAULT_RC("DosBeep", ERROR_INVALID_FREQUENCY);
    if (freq < 0x25 || freq > 0x7FFF)
        return ERROR_INVALID_FREQUENCY;
    os2::journal::add(os2wire::kJournalBeep, freq, dur);
    // The speaker sounds for the whole duration and the caller waits, as on OS/2.
    DosSleep(dur);
    return NO_ERROR;
}

APIRET APIENTRY DosGetDateTime(PDATETIME pdt) {
    OS2_FAULT_RC("DosGetDateTime", ERROR_INVALID_PARAMETER);
    if (pdt == nullptr)
        return ERROR_INVALID_PARAMETER;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    pdt->hours = static_cast<UCHAR>(local.tm_hour);
    pdt->minutes = static_cast<UCHAR>(local.tm_min);
    pdt->seconds = static_cast<UCHAR>(local.tm_sec);
    pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000L);
    pdt->day = static_cast<UCHAR>(local.tm_mday);
    pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
    pdt->year = static_cast<USHORT>(local.tm_year + 1900);
    // tm_gmtoff counts seconds east of UTC, while this field counts minutes west: an offset of
    // 3600 gives -60.
    pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
    pdt->weekday = static_cast<UCHAR>(local.tm_wday);
    return NO_ERROR;
}

VOID APIENTRY DosExit(ULONG action, ULONG result) {
    // On Linux the main thread's id equals the process id, so EXIT_THREAD from the main thread
    // ends the whole process through std::exit.
    if (action == EXIT_THREAD && static_cast<pid_t>(gettid()) != ::getpid())
        pthread_exit(nullptr);
    std::exit(static_cast<int>(result));
}

int _beginthread(void (*start)(void *), void *stack, unsigned stack_size, void *arg) {
    uint32_t code = 0;
    if (os2::fault::armed() && os2::fault::hit("_beginthread", &code))
        return -1;
    if (start == nullptr || stack != nullptr)
        return -1; // only runtime-allocated stacks are offered
    size_t size = stack_size;
#if defined(__SANITIZE_ADDRESS__)
    size *= 4; // the sanitizer's redzones need room the caller did not plan for
#endif
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
        size = PTHREAD_STACK_MIN;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Rounds up to a multiple of 4096: 20000 becomes 20480.
    pthread_attr_setstacksize(&attr, (size + 4095) & ~size_t{4095});
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ThreadStart s{start, arg, {}, 0, os2::modules::moduleOf(reinterpret_cast<void *>(start))};
    sem_init(&s.started, 0, 0);
    // Counted before it runs, so that nobody unloads the module between the start and the count.
    os2::modules::threadStarted(s.module);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadMain, &s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread will run the ModuleThread destructor, so the count is taken back here.
        os2::modules::threadEnded(s.module);
        sem_destroy(&s.started);
        return -1;
    }
    // Returning earlier would destroy s while the new thread still reads it. A signal can
    // interrupt the wait, hence the loop.
    while (sem_wait(&s.started) != 0 && errno == EINTR) {
    }
    sem_destroy(&s.started);
    return static_cast<int>(s.tid);
}

void _endthread(void) { pthread_exit(nullptr); }

} // extern "C"
