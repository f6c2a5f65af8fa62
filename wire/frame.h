// Sending and receiving whole frames (header, payload, optional file descriptors) on a
// SOCK_SEQPACKET socket. Shared by the guest runtime and the host programs.
#pragma once

#include "wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace os2wire {

constexpr int kMaxFds = 4;

// The bytes the parts of one frame's payload take together.
inline size_t partsSize(const Part *parts, int nparts) {
    size_t total = 0;
    for (int i = 0; i < nparts; ++i)
        total += parts[i].size;
    return total;
}

// Appends one whole frame (its header, then its parts) to `out`, which grows as needed; false,
// with `out` untouched, when the frame would be larger than a frame may be.
template <typename Bytes>
bool appendFrame(Bytes &out, uint16_t op, uint16_t flags, uint32_t seq, const Part *parts,
                 int nparts) {
    const size_t total = partsSize(parts, nparts);
    if (total + sizeof(Header) > kMaxFrame)
        return false;
    const Header header{kMagic, op, flags, seq, static_cast<uint32_t>(total)};
    size_t at = out.size();
    out.resize(at + sizeof header + total);
    std::memcpy(out.data() + at, &header, sizeof header);
    at += sizeof header;
    for (int i = 0; i < nparts; ++i) {
        if (parts[i].size != 0)
            std::memcpy(out.data() + at, parts[i].data, parts[i].size);
        at += parts[i].size;
    }
    return true;
}

// Sends one frame; returns false when the peer is gone or the socket failed.
inline bool sendFrame(int sock, uint16_t op, uint32_t seq, const Part *parts, int nparts,
                      const int *fds = nullptr, int nfds = 0, uint16_t flags = 0) {
    const size_t total = partsSize(parts, nparts);
    if (total + sizeof(Header) > kMaxFrame || nparts > 6 || nfds > kMaxFds)
        return false;
    const Header header{kMagic, op, flags, seq, static_cast<uint32_t>(total)};
    iovec iov[7];
    iov[0].iov_base = const_cast<Header *>(&header);
    iov[0].iov_len = sizeof header;
    for (int i = 0; i < nparts; ++i) {
        iov[i + 1].iov_base = const_cast<void *>(parts[i].data);
        iov[i + 1].iov_len = parts[i].size;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(nparts + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (nfds > 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
    }
    for (;;) {
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == total + sizeof header;
        if (errno != EINTR)
            return false;
    }
}

inline bool sendFrame(int sock, uint16_t op, uint32_t seq, const void *payload, size_t size,
                      const int *fds = nullptr, int nfds = 0) {
    Part part{payload, size};
    return sendFrame(sock, op, seq, &part, size ? 1 : 0, fds, nfds);
}

enum class RecvResult { Frame, Closed, Malformed, Error };

// Receives one frame into `buffer` (capacity kMaxFrame). Descriptors that arrive are returned in
// fds/nfds and become the caller's to close, also when the frame is malformed.
inline RecvResult recvFrame(int sock, void *buffer, size_t capacity, Header *header, int *fds,
                            int *nfds) {
    *nfds = 0;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return RecvResult::Error;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
            int count = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                if (*nfds < kMaxFds)
                    fds[(*nfds)++] = fd;
                else
                    ::close(fd);
            }
        }
    }
    if (n == 0)
        return RecvResult::Closed;
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) < sizeof(Header))
        return RecvResult::Malformed;
    std::memcpy(header, buffer, sizeof(Header));
    if (header->magic != kMagic || header->size != static_cast<size_t>(n) - sizeof(Header))
        return RecvResult::Malformed;
    return RecvResult::Frame;
}

// A request's fixed record at the head of its payload; more may follow it.
template <typename T> bool readHead(const Header &h, const uint8_t *payload, T *out) {
    if (h.size < sizeof(T))
        return false;
    std::memcpy(out, payload, sizeof(T));
    return true;
}

// A request's fixed record, which must be the whole payload.
template <typename T> bool readExact(const Header &h, const uint8_t *payload, T *out) {
    return h.size == sizeof(T) && readHead(h, payload, out);
}

} // namespace os2wire
