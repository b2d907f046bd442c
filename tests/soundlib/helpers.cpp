/*
 * Starts, watches and ends the child processes the sound tests need, and swaps environment
 * variables around them. Both ways of starting a child go through spawnWith, which merges the
 * overrides into the current environment; waitFor then polls the child and kills it when its time
 * is up. PrivateServer builds on these: its constructor picks an environment, a command and a
 * probe for the kind of server, and start launches the command and repeats the probe until it
 * succeeds. The server's process id doubles as its process group and as the mark that it runs, so
 * kill, pause and resume do nothing without one.
 */
#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

std::string selfPath;

namespace {

std::vector<std::string> environment(const EnvOverrides& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The "=" is part of the comparison, so an override of JACK_DEFAULT would leave
        // JACK_DEFAULT_SERVER alone. Replaced entries are left out here and the new ones appended
        // below, so the child does not see both values.
        for (const auto& kv : env)
            replaced = replaced || std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0;
        if (!replaced) out.push_back(*e);
    }
    for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn is done.
// The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

pid_t spawnWith(std::vector<std::string> argv, const EnvOverrides& env,
                posix_spawn_file_actions_t* actions, bool ownGroup = false)
{
    std::vector<std::string> envStrings = environment(env);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(envStrings);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group whose id is the child's own pid, so a signal to -pid reaches the
    // child and the descendants that stay in its group.
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid;
    const int result = posix_spawnp(&pid, args[0], actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns its error instead of setting errno, and `pid` holds nothing usable
    // after a failure.
    return result == 0 ? pid : -1;
}

} // namespace

pid_t spawn(const std::vector<std::string>& argv, const EnvOverrides& env,
            const std::string& stdoutPath, const std::string& stderrPath, bool ownGroup)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                     flags, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     flags, 0644);
    const pid_t pid = spawnWith(argv, env, &actions, ownGroup);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t spawnReading(const std::vector<std::string>& argv, int* readFd)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawnWith(argv, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the reader would never see end of file after the child
    // exits. The read end is handed over even when the spawn failed, so the caller closes it in
    // either case.
    close(fds[1]);
    *readFd = fds[0];
    return pid;
}

namespace {

// Every thread's stack in the running process `pid`, as gdb prints them.
std::string threadStacks(pid_t pid)
{
    const std::string out = "/tmp/fmscope-stacks-" + std::to_string(getpid());
    const pid_t gdb = spawn({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"}, {},
                            out, out);
    if (gdb <= 0) return "(gdb could not be started)";
    // No stacks are asked for here, so a gdb that hangs is just killed and cannot start another
    // gdb. The hung process may live up to a minute longer meanwhile.
    waitFor(gdb, 60000);
    std::string stacks = readFile(out);
    std::remove(out.c_str());
    return stacks;
}

} // namespace

int waitFor(pid_t pid, int timeoutMs, std::string* stacksOnHang)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Before the kill, since gdb can only attach to a process that still lives.
            if (stacksOnHang) *stacksOnHang = threadStacks(pid);
            ::kill(pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

bool waitUntilSucceeds(const std::vector<std::string>& argv, const EnvOverrides& env, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The deadline is checked only between attempts, and one attempt may take 5 s, so a call with
    // 40000 can last about 45 s.
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t pid = spawn(argv, env);
        const int status = waitFor(pid, 5000);
        if (pid > 0 && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A file that cannot be opened reads as an empty string. Reading to the end instead of asking for
// the size also suits /proc files, which report a size of 0.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<pid_t, std::string> layerThreadsById()
{
    std::map<pid_t, std::string> threads;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.') continue;
        // A thread may end between the listing and this read; its name is then empty and the
        // prefix test below drops it.
        std::string name = readFile(std::string("/proc/self/task/") + task->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.rfind("fmscope-", 0) == 0) threads[static_cast<pid_t>(std::atoi(task->d_name))] = name;
    }
    if (tasks) closedir(tasks);
    return threads;
}

// In order of thread id, with a name repeated for each thread that bears it.
std::vector<std::string> layerThreads()
{
    std::vector<std::string> names;
    for (const auto& thread : layerThreadsById()) names.push_back(thread.second);
    return names;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name)
{
    const char* old = std::getenv(name);
    // Kept apart from the value, because a variable set to an empty string must come back as set,
    // not be removed.
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv gave.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

PrivateServer::PrivateServer(Kind kind, int rate)
{
    char dir[] = "/tmp/fmscope-soundlib.XXXXXX";
    // Without a directory nothing is launched, and running() stays false.
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    const std::string scripts = FMSCOPE_SCRIPTS_DIR;
    if (kind == kPipeWire) {
        const std::string run = dir_ + "/run";
        env_ = {{"XDG_RUNTIME_DIR", run},
                {"PIPEWIRE_RUNTIME_DIR", run},
                {"PIPEWIRE_REMOTE", "pipewire-0"},
                {"PULSE_SERVER", "unix:" + run + "/pulse/native"},
                {"PULSE_RUNTIME_PATH", run + "/pulse"}};
        command_ = {scripts + "/private-pipewire", dir_, "fmscope_pw"};
        // Ready when a stream plays: until WirePlumber is up, pipewire-pulse
        // holds new streams back.
        probe_ = {"timeout", "2", "pacat", "--raw", "--device=fmscope_pw", "/dev/null"};
    } else if (kind == kJack) {
        // The name test-services holds for this run: JACK reclaims a
        // registry slot only for the name of a server that died without
        // unregistering (these tests kill it), and its registry has room for
        // only eight servers.
        const char* held = std::getenv("FMSCOPE_PRIVATE_JACK");
        const std::string name = held ? held : "fmscope-private";
        // Without JACK_NO_START_SERVER a client that finds the server gone could start one itself,
        // and a test that killed the server would not see it stay away.
        env_ = {{"JACK_DEFAULT_SERVER", name}, {"JACK_NO_START_SERVER", "1"}};
        command_ = {scripts + "/private-jack", name, std::to_string(rate)};
        probe_ = {"jack_lsp"};
    } else {
        env_ = {{"PULSE_SERVER", "unix:" + dir_ + "/native"},
                {"PULSE_RUNTIME_PATH", dir_},
                {"PULSE_STATE_PATH", dir_ + "/state"}};
        command_ = {scripts + "/private-pulseaudio", dir_, "fmscope_private", std::to_string(rate)};
        probe_ = {"pactl", "info"};
    }
    start();
}

// Takes over pid_ without ending an earlier server, so kill comes first. The group of its own lets
// signals reach the daemons the script starts, not just the script.
void PrivateServer::launch() { pid_ = spawn(command_, env_, "", "", true); }

void PrivateServer::start()
{
    launch();
    // Running only when it answers and is ours: a server of the same name
    // left by someone else would answer too. PipeWire's three daemons and
    // its D-Bus session take longer on a loaded machine.
    if (pid_ <= 0) return;
    if (!waitUntilSucceeds(probe_, env_, 40000))
        kill();
    else if (waitpid(pid_, nullptr, WNOHANG) != 0)
        pid_ = -1;  // ended, and reaped here
}

void PrivateServer::kill()
{
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Makes a second kill do nothing, so the destructor may follow a test's own kill, and no
    // signal goes to a process id that has been reused.
    pid_ = -1;
}

void PrivateServer::pause()
{
    // A stopped server keeps its sockets open, so clients wait for an answer instead of seeing the
    // connection close.
    if (pid_ > 0) ::kill(-pid_, SIGSTOP);
}

void PrivateServer::resume()
{
    if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

PrivateServer::~PrivateServer()
{
    // The server goes first, so that it writes nothing into the directory while it is removed. The
    // error code keeps remove_all from reporting a failure by throwing out of a destructor.
    kill();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}
