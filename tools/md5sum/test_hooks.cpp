#include "test_hooks.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace md5sum {
namespace hooks {

namespace {

// `sh -c COMMAND sh NAME` for the command that `variable` holds, if any, and
// its end waited for.
void run(const char* variable, const std::string& name)
{
    const char* const command = std::getenv(variable);
    if (command == nullptr || *command == '\0')
        return;
    const char* const arguments[] = {"sh", "-c", command, "sh", name.c_str(), nullptr};
    pid_t child;
    if (posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char* const*>(arguments), environ) != 0)
        return;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
        continue;
}

// The milliseconds that `variable` holds, 0 where none.
long milliseconds(const char* variable)
{
    const char* const value = std::getenv(variable);
    return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

} // namespace

void checked(const std::string& name)
{
    run("MD5SUM_HOOK_CHECKED", name);
}

void alone(const std::string& name)
{
    run("MD5SUM_HOOK_ALONE", name);
}

void before_round(bool helper, std::size_t files)
{
    static const long helpers_sleep = milliseconds("MD5SUM_HOOK_SLOW_HELPERS");
    static const long first_sleeps = milliseconds("MD5SUM_HOOK_SLOW_FIRST");
    std::this_thread::sleep_for(std::chrono::milliseconds(helper ? helpers_sleep : first_sleeps) *
                                static_cast<long>(files));
}

} // namespace hooks
} // namespace md5sum
