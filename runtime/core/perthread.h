// One object per thread, reached through a single thread-local load. A thread_local object with
// a constructor or destructor is reached through a call that checks it was made, on every use:
// too dear on the message path, where the thread's state is read several times a message.
#pragma once

namespace os2 {

// T is made on the thread's first get() and destroyed when the thread ends.
template <typename T> class PerThread {
  public:
    static T &get() {
        if (T *object = current_) [[likely]]
            return *object;
        return make();
    }

  private:
    struct Owner {
        T *object = nullptr;
        ~Owner() {
            current_ = nullptr;
            delete object;
        }
    };

    [[gnu::noinline]] static T &make() {
        static thread_local Owner owner;
        if (owner.object == nullptr)
            owner.object = new T();
        current_ = owner.object;
        return *current_;
    }

    static inline thread_local T *current_ = nullptr;
};

} // namespace os2
