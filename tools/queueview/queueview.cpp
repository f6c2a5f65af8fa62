// queueview: the viewer of the debug print queue "\QUEUES\PRINTF32". It creates the queue, so that
// libraries with their own queue printf (Orvintal) start sending, and prints every element as one
// line on standard output:
//
//   HH:MM:SS pid NNNN MARK text
//
// HH:MM:SS is the local time in the element's request word, NNNN the writer's process id, MARK
// "BEL" when the writer's line rang the bell (negative data length) and "-" otherwise. With
// --lengths the data length comes before the mark as "len N". Each data block is freed once shown.
//
//   queueview [--lengths]   run the viewer until SIGTERM, SIGINT or a quit request
//   queueview quit          ask the running viewer to end (the quit request word, 0xFFFFFFFF)
#include <os2.h>
#include <process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char *kQueueName = "\\QUEUES\\PRINTF32";
// Writers put seconds since 1970 into the request word, which reach this value only in 2106.
constexpr ULONG kQuitRequest = 0xFFFFFFFFu;
// A line is at most 101 characters; a bigger block is not a line of this queue's writers.
constexpr ULONG kMaxBlock = 4096;

int usage() {
    std::fputs("usage: queueview [--lengths]\n       queueview quit\n", stderr);
    return 2;
}

// The pipe between the signal handler and the thread that turns a signal into a quit request:
// a handler may only write(), and DosReadQueue is woken only by an element.
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    char c = 'q';
    ssize_t ignored = ::write(gSignalPipe[1], &c, 1);
    (void)ignored;
}

struct Watcher {
    HQUEUE queue;
};

void watchSignals(void *arg) {
    auto *w = static_cast<Watcher *>(arg);
    char c;
    while (::read(gSignalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    DosWriteQueue(w->queue, kQuitRequest, 0, nullptr, 0);
}

std::string clock(ULONG seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    char text[16] = "??:??:??";
    if (::localtime_r(&t, &local) != nullptr)
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Control characters would steer the terminal; they are shown in caret notation instead.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The line in a data block, or why the block holds none. A writer may be buggy or hostile: the
// block is checked before a byte of it is read.
std::optional<std::string> lineIn(const void *block, ULONG size, std::string *why) {
    if (block == nullptr) {
        *why = "no data block";
        return std::nullopt;
    }
    if (size == 0 || size > kMaxBlock) {
        *why = "data length " + std::to_string(size) + " out of range";
        return std::nullopt;
    }
    ULONG region = size, flags = 0;
    if (DosQueryMem(const_cast<void *>(block), &region, &flags) != NO_ERROR) {
        *why = "no memory at the data address";
        return std::nullopt;
    }
    if ((flags & PAG_BASE) == 0) {
        *why = "data address is not the start of a block";
        return std::nullopt;
    }
    if ((flags & PAG_READ) == 0 || region < size) {
        *why = "data block shorter than its length";
        return std::nullopt;
    }
    const char *text = static_cast<const char *>(block);
    if (text[size - 1] != '\0' || std::strlen(text) != size - 1) {
        *why = "line not terminated at its length";
        return std::nullopt;
    }
    return std::string(text, size - 1);
}

int sendQuit() {
    PID owner = 0;
    HQUEUE queue = 0;
    APIRET rc = DosOpenQueue(&owner, &queue, kQueueName);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "queueview: no viewer is running (DosOpenQueue rc %lu)\n", rc);
        return 1;
    }
    rc = DosWriteQueue(queue, kQuitRequest, 0, nullptr, 0);
    DosCloseQueue(queue);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "queueview: DosWriteQueue rc %lu\n", rc);
        return 1;
    }
    return 0;
}

int view(bool lengths) {
    HQUEUE queue = 0;
    APIRET rc = DosCreateQueue(&queue, QUE_FIFO | QUE_CONVERT_ADDRESS, kQueueName);
    if (rc != NO_ERROR) {
        std::fprintf(stderr, "queueview: cannot create %s (DosCreateQueue rc %lu%s)\n", kQueueName,
                     rc, rc == ERROR_QUE_DUPLICATE ? ", another viewer runs" : "");
        return 1;
    }

    static Watcher watcher;
    watcher.queue = queue;
    if (::pipe(gSignalPipe) != 0 || _beginthread(watchSignals, nullptr, 16384, &watcher) == -1) {
        std::fputs("queueview: cannot watch for signals\n", stderr);
        DosCloseQueue(queue);
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    const bool bell = ::isatty(STDOUT_FILENO) != 0;
    std::printf("queueview: reading %s\n", kQueueName);
    std::fflush(stdout);

    int status = 0;
    for (;;) {
        REQUESTDATA request{};
        ULONG length = 0;
        PVOID block = nullptr;
        BYTE priority = 0;
        rc = DosReadQueue(queue, &request, &length, &block, 0, DCWW_WAIT, &priority, 0);
        if (rc != NO_ERROR) {
            std::fprintf(stderr, "queueview: DosReadQueue rc %lu\n", rc);
            status = 1;
            break;
        }
        if (request.ulData == kQuitRequest)
            break;

        // The writer marks a line that rang the bell by negating its length.
        LONG signedLength = static_cast<LONG>(length);
        bool alarm = signedLength < 0;
        ULONG size = alarm ? 0u - length : length;

        std::string head = clock(request.ulData);
        char pid[32];
        std::snprintf(pid, sizeof pid, " pid %04lu ", request.pid);
        head += pid;
        if (lengths)
            head += "len " + std::to_string(signedLength) + " ";
        head += alarm ? "BEL " : "- ";

        std::string why;
        if (auto line = lineIn(block, size, &why)) {
            std::printf("%s%s\n", head.c_str(), printable(*line).c_str());
            // Memory the check found is ours to free; anything else was never given to us.
            DosFreeMem(block);
        } else {
            std::printf("%s<bad element: %s>\n", head.c_str(), why.c_str());
            // Only a whole block that is there is freed: the address may name anything.
            ULONG region = 1, flags = 0;
            if (block != nullptr && DosQueryMem(block, &region, &flags) == NO_ERROR &&
                (flags & PAG_BASE) != 0)
                DosFreeMem(block);
        }
        if (alarm && bell)
            std::fputc('\a', stdout);
        std::fflush(stdout);
    }
    DosCloseQueue(queue);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    bool lengths = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "quit" && argc == 2)
            return sendQuit();
        if (arg == "--lengths")
            lengths = true;
        else
            return usage();
    }
    return view(lengths);
}
