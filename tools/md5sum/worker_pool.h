// The threads that read regular files side by side, and every lock they
// share. The calling thread (the one that queues files and reports them)
// lstat()s files and puts them in the pool; each thread, helpers and the
// calling thread between its reports, takes files from it into lanes of
// its own and hands each back as it ends. A thread left with nothing to
// take gets the first half of a busier thread's files, each as far as it
// was read, between two of that thread's rounds: files wait for whichever
// thread has CPU time, not for the one that took them.
#pragma once

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lanes.h"
#include "owner_thread.h"
#include "report_queue.h"

namespace md5sum {

class WorkerPool {
public:
    // `threads`: how many threads hash at once, the calling thread among
    // them; its helpers start once two files are in flight. `room`: how
    // many files may be in flight at once.
    WorkerPool(unsigned threads, std::size_t room);
    // Stops the helpers; every file handed in must have been handed back.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The calling thread's side, called on it only (checked in debug
    // builds).
    std::size_t room() const { return pool_.size(); }
    // Files put in and not yet handed back.
    std::size_t in_flight();
    // Puts files that lstat() found regular in the pool, in order, each in
    // State::reading; starts the helpers once there is work for two.
    void put(const std::vector<Entry*>& checked);
    // Beside helpers, the calling thread takes only what they could not
    // take in their next two rounds: it has the lstat() calls and the
    // reports to make, and a helper that finds the pool empty waits for
    // them. Where it would otherwise wait for them (`idle`), it takes
    // whatever is left.
    void take_own(Lanes& own, bool idle);
    // After a round of the calling thread's: hands back what it ended, and
    // shares out its files where another thread is idle.
    void end_own_round(Lanes& own);
    // Until a helper hands a file back, or shares files out.
    void wait_for_others();

private:
    struct Helper {
        WorkerPool* pool;
        std::unique_ptr<Lanes> lanes;
        pthread_t thread;
        void* stack;
    };

    // Proof of holding `mutex_`: the functions that touch the shared
    // fields below take one, and debug builds check it is this pool's.
    using Held = std::unique_lock<std::mutex>;
#ifdef NDEBUG
    void check_held(const Held&) const {}
#else
    void check_held(const Held& lock) const { assert(lock.owns_lock() && lock.mutex() == &mutex_); }
#endif

    void take_locked(Lanes& lanes, std::size_t left, const Held& lock);
    bool share_out(Lanes& lanes, const Held& lock);
    void hand_back(Lanes& lanes, const Held& lock);
    void start_helpers();
    static void* helper_main(void* helper);
    void help(Lanes& lanes);

    // The calling thread's alone.
    const unsigned threads_;
    std::vector<std::unique_ptr<Helper>> helpers_;
    bool helpers_started_ = false;
    // handed_back_count_ as wait_for_others() last saw it.
    std::uint64_t seen_handed_back_ = 0;
    OwnerThread calling_thread_;

    // Shared by the threads, each read and written only with `mutex_`
    // held.
    std::mutex mutex_;
    // Helpers with nothing to do wait on `work_`, the calling thread on
    // `handed_back_`.
    std::condition_variable work_, handed_back_;
    // Files that no thread has taken yet, lstat()ed or shared out part
    // read: a ring of `pool_count_` from `pool_first_`. Its size is fixed
    // before any helper starts.
    std::vector<Entry*> pool_;
    std::size_t pool_first_ = 0, pool_count_ = 0;
    // Files in the pool or in some thread's lanes.
    std::size_t in_flight_ = 0;
    // How many rounds have handed files back.
    std::uint64_t handed_back_count_ = 0;
    // Which threads have nothing to do: idle helpers, and the calling
    // thread while `waiting_` in wait_for_others().
    unsigned idle_helpers_ = 0;
    bool waiting_ = false;
    // Set once, by the destructor: the helpers are to return.
    bool stopping_ = false;
};

} // namespace md5sum
