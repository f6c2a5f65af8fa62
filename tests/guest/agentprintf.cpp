// The agent library's printf, linked in directly (agent/printf.cpp), driven one input line at a
// time by tests/e2e/agent_printf_test.cpp. Every answer is one line on standard output; the probe
// writes it with fputs, because printf in this program is the queue printf under test.
//
//   p HEX      printf("%s", text) on the main thread        -> result
//   w HEX      the same on a second thread that stays alive -> result
//   high HEX   the same on a thread whose id is above 54    -> "tid result"
//   badformat  a conversion the formatter refuses            -> result
//   tid        the main thread's id
//
// HEX is the text in hexadecimal, so that control characters survive the trip through a line.
#include <os2.h>
#include <process.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

void say(const std::string &text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

ULONG threadId() {
    PTIB ptib;
    PPIB ppib;
    DosGetInfoBlocks(&ptib, &ppib);
    return ptib->tib_ptib2->tib2_ultid;
}

// A thread that runs jobs one at a time and lives until the process ends, so that its thread id
// (and with it its pending line) stays its own.
class Worker {
  public:
    bool start() {
        return _beginthread([](void *self) { static_cast<Worker *>(self)->loop(); }, nullptr, 65536,
                            this) != -1;
    }
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        done_ = false;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_; });
    }

  private:
    void loop() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return static_cast<bool>(job_); });
            auto job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            done_ = true;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool done_ = false;
};

// Holds threads alive until one has an id above 54, runs printf there, then lets them all go.
std::string onHighThread(const std::string &text) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int ended = 0;
        bool release = false;
        std::string text;
        std::string answer;
    } shared;
    shared.text = text;
    auto body = [](void *arg) {
        auto *s = static_cast<Shared *>(arg);
        ULONG tid = threadId();
        std::unique_lock<std::mutex> lock(s->mutex);
        if (tid > 54 && s->answer.empty()) {
            lock.unlock();
            int result = printf("%s", s->text.c_str());
            lock.lock();
            s->answer = std::to_string(tid) + " " + std::to_string(result);
        }
        ++s->started;
        s->changed.notify_all();
        s->changed.wait(lock, [s] { return s->release; });
        ++s->ended;
        s->changed.notify_all();
    };
    int launched = 0;
    for (; launched < 80; ++launched) {
        if (_beginthread(body, nullptr, 65536, &shared) == -1)
            break;
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.started == launched + 1; });
        if (!shared.answer.empty()) {
            ++launched;
            break;
        }
    }
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.release = true;
    shared.changed.notify_all();
    shared.changed.wait(lock, [&] { return shared.ended == launched; });
    return shared.answer.empty() ? "none" : shared.answer;
}

} // namespace

int main() {
    Worker worker;
    bool workerStarted = false;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::string cmd = line.substr(0, line.find(' '));
        std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
        if (cmd == "p") {
            say(std::to_string(printf("%s", unhex(arg).c_str())));
        } else if (cmd == "w") {
            if (!workerStarted && !(workerStarted = worker.start())) {
                say("nothread");
                continue;
            }
            std::string text = unhex(arg);
            int result = 0;
            worker.run([&] { result = printf("%s", text.c_str()); });
            say(std::to_string(result));
        } else if (cmd == "high") {
            say(onHighThread(unhex(arg)));
        } else if (cmd == "badformat") {
            // A lone surrogate has no multibyte form in any locale, so the formatter fails.
            say(std::to_string(printf("x%lcy", static_cast<wint_t>(0xD800))));
        } else if (cmd == "tid") {
            say(std::to_string(threadId()));
        } else {
            say("unknown");
        }
    }
    return 0;
}
