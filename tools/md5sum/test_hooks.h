// Points where a test build of md5sum runs a command of the test's, so that
// a race the test needs happens on cue: a file swapped between its check and
// its open, for one. The tool as built for use has no hooks: there these
// are empty, and nothing from outside the process reaches them.
#pragma once

#include <cstddef>
#include <string>

namespace md5sum {
namespace hooks {

#ifdef MD5SUM_TEST_HOOKS
// After lstat() found `name` a regular file to read ahead of its turn, and
// before any thread opens it: runs MD5SUM_HOOK_CHECKED.
void checked(const std::string& name);

// Before `name` is opened (or its descriptor kept from a read ahead is
// taken up) alone in its turn: runs MD5SUM_HOOK_ALONE.
void alone(const std::string& name);

// Before each round of a helper thread (`helper`) or of the first thread,
// on `files` files: sleeps for MD5SUM_HOOK_SLOW_HELPERS or
// MD5SUM_HOOK_SLOW_FIRST milliseconds a file, a thread made slow as if it
// had a share of its CPU only.
void before_round(bool helper, std::size_t files);
#else
inline void checked(const std::string&) {}
inline void alone(const std::string&) {}
inline void before_round(bool, std::size_t) {}
#endif

} // namespace hooks
} // namespace md5sum
