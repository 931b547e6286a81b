#pragma once

// A program run by a test, with its stdout and stderr read as lines. POSIX
// only, so tests of programs without Qt need no event loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kalvex::testing {

class ChildProcess {
public:
    // In `workingFolder` when one is given.
    explicit ChildProcess(const std::vector<std::string>& args,
                          const std::string& workingFolder = {})
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(127);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ChildProcess()
    {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(10000);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && !exited_; }
    pid_t pid() const { return pid_; }
    void signal(int number) const
    {
        if (running()) ::kill(pid_, number);
    }
    // The exit status, or -1 when it did not end in time (or died by a signal).
    int wait(int millis)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (running()) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            pump(20);
        }
        // Whatever it wrote before it ended is still in the pipes.
        while (pump(0)) {
        }
        return status_;
    }
    // Waits until a line of stderr (or stdout) holds `text`; false on time-out.
    bool waitForOutput(const std::string& text, int millis, bool onStdout = false)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        for (;;) {
            if ((onStdout ? out_text_ : err_text_).find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            pump(50);
        }
    }
    const std::string& errText() const { return err_text_; }
    const std::string& outText() const { return out_text_; }

private:
    // True when it read something.
    bool pump(int millis)
    {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, millis) <= 0) return false;
        char buffer[4096];
        bool read = false;
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
                    read = true;
                }
            }
        return read;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string out_text_, err_text_;
};

}  // namespace kalvex::testing
