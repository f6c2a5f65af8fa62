// Shared fixture pieces for the end-to-end tests: a private session per test, guest programs
// driven line by line.
#pragma once

#include "session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::string guestExe(const std::string &name) {
    return std::string(OS2_GUEST_BIN_DIR) + "/" + name;
}

inline std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A kernel probe: sends one command and returns the words of its answer (first is the rc).
class Probe {
  public:
    Probe(os2ctl::Session &s, const os2ctl::RunOptions &options = {})
        : program_(s.run(guestExe("kprobe.exe"), {}, options)) {}
    std::vector<std::string> ask(const std::string &command) {
        if (!program_ || !program_->writeLine(command))
            return {"dead"};
        auto line = program_->readLine(std::chrono::seconds(20));
        return line ? words(*line) : std::vector<std::string>{"timeout"};
    }
    // The rc alone.
    unsigned long rc(const std::string &command) {
        auto w = ask(command);
        return w.empty() ? 99999 : std::strtoul(w[0].c_str(), nullptr, 10);
    }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
};

// The PM probe (tests/guest/pmprobe.cpp): a message loop answering one command per line.
class PmProbe {
  public:
    explicit PmProbe(os2ctl::Session &s, const os2ctl::RunOptions &options = {})
        : program_(s.run(guestExe("pmprobe.exe"), {}, options)) {
        ready_ = program_ && program_->readLine(std::chrono::seconds(20)) == std::string("ready");
    }
    bool ready() const { return ready_; }
    std::string ask(const std::string &command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (!program_->writeLine(command))
            return "dead";
        return read(timeout);
    }
    std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return program_->readLine(timeout).value_or("timeout");
    }
    std::string window(const std::string &parent = "object") { return ask("window " + parent); }
    os2ctl::Program &program() { return *program_; }

  private:
    std::unique_ptr<os2ctl::Program> program_;
    bool ready_ = false;
};

// An X server of the test's own (Xvfb), on a display number it picks itself; it ends with the
// test, told to stop so that it takes its lock file and socket away with it.
class XServer {
  public:
    explicit XServer(os2ctl::Session &s) {
        server_ = s.run("/usr/bin/Xvfb",
                        {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        auto number = server_ ? server_->readLine(std::chrono::seconds(20)) : std::nullopt;
        if (number && !number->empty() &&
            number->find_first_not_of("0123456789") == std::string::npos)
            display_ = ":" + *number;
    }
    ~XServer() {
        if (server_ && !server_->wait(std::chrono::milliseconds(0))) {
            server_->kill(SIGTERM);
            server_->wait(std::chrono::seconds(5));
        }
    }
    // ":N", or empty when no X server came up.
    const std::string &display() const { return display_; }
    static bool available() {
        return std::system(
                   "command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") == 0;
    }

  private:
    std::unique_ptr<os2ctl::Program> server_;
    std::string display_;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(session.startServer(&error)) << error;
    }
    os2ctl::Session session;
};

} // namespace e2e
