#include "core/batch.h"

#include "core/link.h"
#include "core/process.h"
#include "frame.h"
#include "wire.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace os2::batch {
namespace {

// What is held goes out once it reaches this much: a folder of icons then costs one send for
// every few dozen of them, and the server serves no one frame for long.
constexpr size_t kSendAt = 256 * 1024;

class Held {
  public:
    bool hold(uint16_t op, const os2wire::Part *parts, int nparts) {
        const size_t whole = sizeof(os2wire::Header) + os2wire::partsSize(parts, nparts);
        std::lock_guard<std::mutex> guard(lock_);
        forgetParents();
        if (bytes_.size() + whole > kSendAt)
            sendLocked();
        // Too large to travel with others: it goes alone, after what was held before it.
        if (whole > kSendAt) {
            std::vector<uint8_t> alone;
            alone.reserve(whole - sizeof(os2wire::Header));
            for (int i = 0; i < nparts; ++i) {
                const auto *p = static_cast<const uint8_t *>(parts[i].data);
                alone.insert(alone.end(), p, p + parts[i].size);
            }
            return send(op, alone.data(), alone.size());
        }
        if (!os2wire::appendFrame(bytes_, op, 0, os2wire::kNoAnswer, parts, nparts))
            return false;
        any_.store(true, std::memory_order_release);
        return true;
    }

    void flush() {
        if (!any_.load(std::memory_order_acquire) || tSending)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        forgetParents();
        sendLocked();
    }

  private:
    // A child made by fork holds nothing of its parent's: those frames are the parent's to send.
    void forgetParents() {
        const uint32_t pid = os2::process::pid();
        if (pid == pid_)
            return;
        pid_ = pid;
        bytes_.clear();
        any_.store(false, std::memory_order_release);
    }

    // Sent with the lock held, so that a thread that finds nothing held knows it is on its way.
    void sendLocked() {
        if (bytes_.empty())
            return;
        send(os2wire::kOpFrames, bytes_.data(), bytes_.size());
        bytes_.clear();
        any_.store(false, std::memory_order_release);
    }

    static bool send(uint16_t op, const void *payload, size_t size) {
        // The link sends what is held before each frame: this one must not find itself.
        tSending = true;
        bool sent = os2::link::post(op, os2wire::kNoAnswer, payload, size);
        tSending = false;
        return sent;
    }

    static thread_local bool tSending;
    std::mutex lock_;
    std::atomic<bool> any_{false};
    uint32_t pid_ = 0;
    std::vector<uint8_t> bytes_;
};

thread_local bool Held::tSending = false;

Held &held() {
    static Held *h = new Held; // used by every thread until the process ends
    return *h;
}

} // namespace

bool hold(uint16_t op, const os2wire::Part *parts, int nparts) {
    if (!os2::link::available())
        return false;
    return held().hold(op, parts, nparts);
}

void flush() {
    held().flush();
}

} // namespace os2::batch
