// Named system queues: owned by the creating process, written by any process that opened them,
// read by the owner only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace os2server {

struct QueueElement {
    uint32_t id;
    uint32_t request;
    uint32_t length;
    uint32_t address;
    uint32_t priority;
    uint32_t pid; // the writer
};

struct Queue {
    std::string name;
    uint32_t owner = 0;
    uint32_t order = 0; // QUE_FIFO 0, QUE_LIFO 1, QUE_PRIORITY 2
    uint32_t nextElement = 1;
    std::deque<QueueElement> elements; // kept in reading order
};

class Queues {
  public:
    // Each returns an OS/2 return code.
    uint32_t create(uint32_t pid, const std::string &name, uint32_t priority, uint32_t *handle);
    uint32_t open(uint32_t pid, const std::string &name, uint32_t *handle, uint32_t *owner);
    uint32_t write(uint32_t pid, uint32_t handle, const QueueElement &element);
    // Takes (or, peeking, copies) the element; ERROR_QUE_EMPTY when there is none.
    uint32_t read(uint32_t pid, uint32_t handle, uint32_t elementId, bool peek, QueueElement *out);
    uint32_t count(uint32_t pid, uint32_t handle, uint32_t *entries);
    uint32_t purge(uint32_t pid, uint32_t handle);
    uint32_t close(uint32_t pid, uint32_t handle);
    // The queue a handle names, for waking a waiting reader; null when gone.
    Queue *queueOf(uint32_t handle);
    uint32_t ownerOf(uint32_t handle);
    // How many queues the process has created and not closed.
    size_t ownedBy(uint32_t pid) const;
    void processEnded(uint32_t pid);

  private:
    struct HandleEntry {
        uint32_t pid;
        std::shared_ptr<Queue> queue;
    };
    std::map<uint32_t, HandleEntry> handles_;
    std::map<std::string, std::shared_ptr<Queue>> byName_;
    uint32_t nextHandle_ = 1;
};

} // namespace os2server
