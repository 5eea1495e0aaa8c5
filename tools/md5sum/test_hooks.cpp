#include "test_hooks.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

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

} // namespace

void checked(const std::string& name)
{
    run("MD5SUM_HOOK_CHECKED", name);
}

void alone(const std::string& name)
{
    run("MD5SUM_HOOK_ALONE", name);
}

} // namespace hooks
} // namespace md5sum
