// Child processes and environment for the sound library tests.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Path of the running test binary (children re-run it with --child=NAME).
extern std::string selfPath;

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Start `argv` with the environment plus `env`; stdout and stderr go to
// the given files (or /dev/null when empty), in a process group of its own
// when `ownGroup`. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const EnvOverrides& env = {},
            const std::string& stdoutPath = "", const std::string& stderrPath = "", bool ownGroup = false);

// Start `argv` with stdout into a pipe; *readFd gets the read end.
pid_t spawnReading(const std::vector<std::string>& argv, int* readFd);

// Wait at most timeoutMs; the wait status, or -1 after killing it on timeout.
// With `stacksOnHang`, a process that does not end in time has its threads'
// stacks written there first, so that a hang says where it hung.
int waitFor(pid_t pid, int timeoutMs, std::string* stacksOnHang = nullptr);

// Retry `argv` (quietly) until it exits 0, at most timeoutMs.
bool waitUntilSucceeds(const std::vector<std::string>& argv, const EnvOverrides& env, int timeoutMs);

std::string readFile(const std::string& path);

// Set an environment variable for the scope, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// The names of this process's threads that belong to the layer (threads a
// library starts from one of them are named after it too).
std::vector<std::string> layerThreads();
// The same, by thread id.
std::map<pid_t, std::string> layerThreadsById();

// A private server that a test may kill or stop: JACK on the dummy driver,
// PulseAudio with a null sink, at `rate` Hz, or PipeWire as a desktop runs
// it (scripts/private-pipewire: its null sink, WirePlumber and
// pipewire-pulse, at the graph's rate). Killed when destroyed.
class PrivateServer {
public:
    enum Kind { kJack, kPulse, kPipeWire };
    explicit PrivateServer(Kind kind, int rate = 44100);
    ~PrivateServer();
    bool running() const { return pid_ > 0; }
    void kill();   // SIGKILL to every process of it, as a crash would
    void start();   // again, under the same name, once it answers
    void launch();  // again, at once
    // SIGSTOP and SIGCONT to every process of it, as a debugger or the
    // host would stop it.
    void pause();
    void resume();
    const EnvOverrides& env() const { return env_; }  // how clients reach it

private:
    pid_t pid_ = -1;
    std::string dir_;
    EnvOverrides env_;
    std::vector<std::string> command_;
    std::vector<std::string> probe_;
};
