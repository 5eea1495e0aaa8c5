// Which thread may touch a piece of state, checked in debug builds and
// costing nothing where NDEBUG is defined.
#pragma once

#include <cassert>
#include <thread>

namespace md5sum {

// Starts owned by the thread that makes it. Whoever hands the state on
// calls become() or clear() under the same lock or release that hands it
// on, so the check itself never races.
class OwnerThread {
public:
#ifdef NDEBUG
    void become() {}
    void clear() {}
    void check() const {}
#else
    void become() { owner_ = std::this_thread::get_id(); }
    // No thread's: what is waiting to be taken.
    void clear() { owner_ = std::thread::id(); }
    void check() const { assert(owner_ == std::this_thread::get_id()); }

private:
    std::thread::id owner_ = std::this_thread::get_id();
#endif
};

} // namespace md5sum
