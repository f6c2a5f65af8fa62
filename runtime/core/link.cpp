#include "link.h"

#include "frame.h"
#include "kernel/memory.h"
#include "process.h"
#include "session_path.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace os2::link {
namespace {

DeliveryHandler gDelivery = nullptr;

int connectTo(uint32_t role, uint32_t tid) {
    std::string path = os2wire::socketPath(os2wire::sessionDir());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    os2wire::Hello hello{};
    hello.version = os2wire::kVersion;
    hello.role = role;
    hello.pid = static_cast<uint32_t>(::getpid());
    hello.tid = tid;
    std::string exe = os2::process::executableHostPath();
    std::strncpy(hello.exe, exe.c_str(), sizeof hello.exe - 1);
    std::vector<uint8_t> buffer(4096);
    os2wire::Header h{};
    int fds[os2wire::kMaxFds];
    int nfds = 0;
    if (!os2wire::sendFrame(fd, os2wire::kOpHello, 1, &hello, sizeof hello) ||
        os2wire::recvFrame(fd, buffer.data(), buffer.size(), &h, fds, &nfds) !=
            os2wire::RecvResult::Frame ||
        h.op != os2wire::kOpReply || h.size < sizeof(os2wire::Reply)) {
        for (int i = 0; i < nfds; ++i)
            ::close(fds[i]);
        ::close(fd);
        return -1;
    }
    os2wire::Reply r;
    std::memcpy(&r, buffer.data() + sizeof h, sizeof r);
    if (r.rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The process's lifetime connection; its end tells the server this process has ended.
class ProcessLink {
  public:
    bool ensure() {
        std::lock_guard<std::mutex> guard(lock_);
        if (fd_ >= 0)
            return true;
        if (pid_ == ::getpid() && failed_)
            return false;
        pid_ = ::getpid();
        fd_ = connectTo(os2wire::kRoleProcess, 0);
        failed_ = fd_ < 0;
        return fd_ >= 0;
    }

  private:
    std::mutex lock_;
    int fd_ = -1;
    pid_t pid_ = 0;
    bool failed_ = false;
};

ProcessLink &processLink() {
    static ProcessLink *link = new ProcessLink; // held until the process ends, by design
    return *link;
}

class ThreadLink {
  public:
    ~ThreadLink() { close(); }

    bool ensure() {
        if (fd_ >= 0)
            return true;
        if (!processLink().ensure())
            return false;
        fd_ = connectTo(os2wire::kRoleThread, os2::process::threadId());
        if (fd_ >= 0)
            buffer_.resize(os2wire::kMaxFrame);
        return fd_ >= 0;
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool call(uint16_t op, const os2wire::Part *parts, int nparts, Answer *answer) {
        if (!ensure())
            return false;
        uint32_t seq = ++seq_;
        if (!os2wire::sendFrame(fd_, op, seq, parts, nparts)) {
            close();
            return false;
        }
        for (;;) {
            os2wire::Header h{};
            int fds[os2wire::kMaxFds];
            int nfds = 0;
            auto result = os2wire::recvFrame(fd_, buffer_.data(), buffer_.size(), &h, fds, &nfds);
            if (result != os2wire::RecvResult::Frame) {
                for (int i = 0; i < nfds; ++i)
                    ::close(fds[i]);
                close();
                return false;
            }
            const uint8_t *payload = buffer_.data() + sizeof h;
            if (h.op == os2wire::kOpMapObject && h.size == sizeof(os2wire::MapObject) &&
                nfds == 1) {
                os2wire::MapObject m;
                std::memcpy(&m, payload, sizeof m);
                os2::memory::mapShared(m.base, m.size, m.flags, fds[0]);
                ::close(fds[0]);
                continue;
            }
            if (h.op == os2wire::kOpReply && h.seq == seq && h.size >= sizeof(os2wire::Reply)) {
                std::memcpy(&answer->reply, payload, sizeof answer->reply);
                answer->extra = payload + sizeof(os2wire::Reply);
                answer->extraSize = h.size - sizeof(os2wire::Reply);
                answer->fd = nfds > 0 ? fds[0] : -1;
                for (int i = 1; i < nfds; ++i)
                    ::close(fds[i]);
                return true;
            }
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            // A delivery for this thread (a message sent to one of its windows) while it waits.
            if (gDelivery != nullptr) {
                // The handler may issue requests of its own on this connection, which reuse the
                // buffer: give it a private copy.
                std::vector<uint8_t> copy(payload, payload + h.size);
                gDelivery(h, copy.data());
            }
        }
    }

    bool post(uint16_t op, uint32_t seq, const void *payload, size_t size) {
        if (!ensure())
            return false;
        return os2wire::sendFrame(fd_, op, seq, payload, size);
    }

  private:
    int fd_ = -1;
    uint32_t seq_ = 0;
    std::vector<uint8_t> buffer_;
};

thread_local ThreadLink tLink;

} // namespace

bool available() { return tLink.ensure(); }

bool call(uint16_t op, const os2wire::Part *parts, int nparts, Answer *answer) {
    return tLink.call(op, parts, nparts, answer);
}

bool call(uint16_t op, const void *payload, size_t size, Answer *answer) {
    os2wire::Part part{payload, size};
    return tLink.call(op, &part, size ? 1 : 0, answer);
}

void setDeliveryHandler(DeliveryHandler handler) { gDelivery = handler; }

bool post(uint16_t op, uint32_t seq, const void *payload, size_t size) {
    return tLink.post(op, seq, payload, size);
}

void closeThread() { tLink.close(); }

} // namespace os2::link
