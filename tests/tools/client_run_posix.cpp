// The client as a child process on POSIX: posix_spawn, a pseudo-terminal, waitpid, kill.
#include "tests/tools/client_run.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

const bool ClientRun::kTerminalReadable = true;

ClientRun::ClientRun(std::vector<std::string> args, const fs::path& cwd, bool outputToTerminal)
    : out_(outputs_.path() / "stdout"), err_(outputs_.path() / "stderr")
{
    std::string terminal = out_.string();
    if (outputToTerminal) {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0)
            throw std::runtime_error("cannot make a pseudo-terminal");
        terminal = ::ptsname(terminal_);
    }
    args.insert(args.begin(), REELHOUSE_CLIENT);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start the client");
    process_ = pid;
}

ClientRun::~ClientRun()
{
    if (process_ > 0) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
    }
    if (terminal_ >= 0)
        ::close(terminal_);
}

int ClientRun::wait()
{
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) == process_) {
            process_ = -1;
            if (terminal_ >= 0) {
                // What the child wrote to the terminal, all of it buffered by now.
                char buffer[4096];
                ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
                for (ssize_t n; (n = ::read(terminal_, buffer, sizeof buffer)) > 0;)
                    output.append(buffer, static_cast<std::size_t>(n));
            } else {
                output = readFile(out_);
            }
            error = readFile(err_);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ClientRun::interrupt()
{
    ::kill(static_cast<pid_t>(process_), SIGINT);
}
