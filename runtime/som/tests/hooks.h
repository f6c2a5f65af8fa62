// Test hooks on the runtime's replaceable routines: errors are recorded instead of ending the
// process, output is collected instead of written.
#pragma once

#include <som.h>

#include <string>
#include <vector>

namespace somtest {

struct ErrorCall {
    int code;
    std::string file;
    int line;
};

// While alive, SOMError records its calls and returns.
class ErrorTrap {
  public:
    ErrorTrap() : saved_(SOMError) {
        calls().clear();
        SOMError = &record;
    }
    ~ErrorTrap() { SOMError = saved_; }
    ErrorTrap(const ErrorTrap &) = delete;
    ErrorTrap &operator=(const ErrorTrap &) = delete;

    const std::vector<ErrorCall> &all() const { return calls(); }
    std::vector<int> codes() const {
        std::vector<int> result;
        for (const ErrorCall &c : calls())
            result.push_back(c.code);
        return result;
    }
    void clear() { calls().clear(); }

  private:
    static std::vector<ErrorCall> &calls() {
        static std::vector<ErrorCall> v;
        return v;
    }
    static void SOMLINK record(int code, const char *file, int line) {
        calls().push_back({code, file != nullptr ? file : "", line});
    }
    somTD_SOMError *saved_;
};

// While alive, every character of somPrintf lands in text().
class OutputCapture {
  public:
    OutputCapture() : saved_(SOMOutCharRoutine) {
        buffer().clear();
        SOMOutCharRoutine = &collect;
    }
    ~OutputCapture() { SOMOutCharRoutine = saved_; }
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    const std::string &text() const { return buffer(); }
    void clear() { buffer().clear(); }

  private:
    static std::string &buffer() {
        static std::string s;
        return s;
    }
    static int SOMLINK collect(char c) {
        buffer().push_back(c);
        return 1;
    }
    somTD_SOMOutCharRoutine *saved_;
};

// While alive, the trace level is the one given.
class TraceLevel {
  public:
    explicit TraceLevel(int level) : saved_(SOM_TraceLevel) { SOM_TraceLevel = level; }
    ~TraceLevel() { SOM_TraceLevel = saved_; }
    TraceLevel(const TraceLevel &) = delete;
    TraceLevel &operator=(const TraceLevel &) = delete;

  private:
    int saved_;
};

} // namespace somtest
