// os2server: the system server of one session.
#include "server.h"
#include "session_path.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    CLI::App app{"The system server of an OS/2 session: windows, messages, shared memory, queues"};
    std::string session = os2wire::sessionDir();
    bool daemonize = false;
    int readyFd = -1;
    app.add_option("--session", session, "Session directory (default: $OS2_SESSION or per user)");
    app.add_flag("--daemon", daemonize, "Detach once the session's socket is ready");
    app.add_option("--ready-fd", readyFd, "Write one byte to this descriptor once serving");
    CLI11_PARSE(app, argc, argv);

    int ready[2] = {-1, -1};
    if (daemonize) {
        if (::pipe(ready) != 0)
            return 1;
        pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            // The parent returns only when the server is up (or failed), so scripts can go on.
            ::close(ready[1]);
            char status = 1;
            if (::read(ready[0], &status, 1) != 1)
                status = 1;
            return status;
        }
        ::close(ready[0]);
        ::setsid();
    }
    os2server::Server server(session);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "os2server: %s\n", error.c_str());
        if (ready[1] >= 0) {
            char status = 2;
            (void)!::write(ready[1], &status, 1);
        }
        return 2;
    }
    if (readyFd >= 0) {
        char status = 0;
        (void)!::write(readyFd, &status, 1);
        ::close(readyFd);
    }
    if (ready[1] >= 0) {
        char status = 0;
        (void)!::write(ready[1], &status, 1);
        ::close(ready[1]);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::close(devnull);
        }
    }
    return server.run();
}
