#include "worker_pool.h"

#include <sys/mman.h>

#include <utility>

#include "test_hooks.h"

namespace md5sum {

namespace {

// Each helper thread's stack: its lanes' bookkeeping and the library's
// stack frames, with room to spare.
const std::size_t helper_stack_size = 1024 * 1024;

} // namespace

WorkerPool::WorkerPool(unsigned threads, std::size_t room) : threads_(threads), pool_(room) {}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    for (const std::unique_ptr<Helper>& helper : helpers_) {
        pthread_join(helper->thread, nullptr);
        munmap(helper->stack, helper_stack_size);
    }
}

std::size_t WorkerPool::in_flight()
{
    calling_thread_.check();
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
}

void WorkerPool::put(const std::vector<Entry*>& checked)
{
    calling_thread_.check();
    std::size_t in_flight;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry* entry : checked)
            pool_[(pool_first_ + pool_count_++) % pool_.size()] = entry;
        in_flight = in_flight_ += checked.size();
        if (idle_helpers_ != 0)
            work_.notify_all();
    }
    if (!helpers_started_ && threads_ > 1 && in_flight >= 2)
        start_helpers();
}

// Moves files from the pool into `lanes` while it has room, oldest first,
// so that the files to be reported next are read first, and while more
// than `left` remain. The entries are the lanes' thread's from here.
void WorkerPool::take_locked(Lanes& lanes, std::size_t left, const Held& lock)
{
    check_held(lock);
    while (pool_count_ > left && !lanes.free_buffers.empty()) {
        Entry* const entry = pool_[pool_first_];
        pool_first_ = (pool_first_ + 1) % pool_.size();
        --pool_count_;
        entry->holder.become();
        entry->buffer = lanes.free_buffers.back();
        lanes.free_buffers.pop_back();
        lanes.files.push_back(entry);
        if (entry->fd >= 0)
            ++lanes.open;
    }
}

void WorkerPool::take_own(Lanes& own, bool idle)
{
    calling_thread_.check();
    Held lock(mutex_);
    take_locked(own, 2 * max_files * helpers_.size(), lock);
    if (own.files.empty() && idle)
        take_locked(own, 0, lock);
}

// Where another thread has nothing to do and the pool is empty, gives it
// the first half of the files in `lanes`, each as far as it has been read
// (its descriptor, count and context go with it, and a round leaves
// nothing in its chunk): so that when this thread falls behind, sharing
// its CPU with other work, no other thread waits idle for files it holds,
// however big they are. Between rounds. Whether it gave any: the files
// are then the idle thread's to take, not this one's.
bool WorkerPool::share_out(Lanes& lanes, const Held& lock)
{
    check_held(lock);
    if (pool_count_ != 0 || lanes.files.size() < 2 || (idle_helpers_ == 0 && !waiting_))
        return false;
    const std::size_t given = lanes.files.size() / 2;
    for (std::size_t i = 0; i < given; ++i) {
        Entry* const entry = lanes.files[i];
        lanes.free_buffers.push_back(entry->buffer);
        entry->buffer = nullptr;
        if (entry->fd >= 0)
            --lanes.open;
        entry->holder.clear();
        pool_[(pool_first_ + pool_count_++) % pool_.size()] = entry;
    }
    lanes.files.erase(lanes.files.begin(), lanes.files.begin() + static_cast<std::ptrdiff_t>(given));
    if (idle_helpers_ != 0)
        work_.notify_all();
    if (waiting_)
        handed_back_.notify_one();
    return true;
}

// Gives the files that the last round ended back to the calling thread:
// the release of each entry's state hands it every other field.
void WorkerPool::hand_back(Lanes& lanes, const Held& lock)
{
    check_held(lock);
    if (lanes.finished.empty())
        return;
    for (const auto& file : lanes.finished) {
        file.first->holder.clear();
        file.first->state.store(file.second, std::memory_order_release);
    }
    in_flight_ -= lanes.finished.size();
    lanes.finished.clear();
    ++handed_back_count_;
    if (waiting_)
        handed_back_.notify_one();
}

void WorkerPool::end_own_round(Lanes& own)
{
    calling_thread_.check();
    Held lock(mutex_);
    hand_back(own, lock);
    share_out(own, lock);
}

void WorkerPool::wait_for_others()
{
    calling_thread_.check();
    Held lock(mutex_);
    waiting_ = true;
    handed_back_.wait(lock, [this] { return handed_back_count_ != seen_handed_back_ || pool_count_ != 0; });
    waiting_ = false;
    seen_handed_back_ = handed_back_count_;
}

// The threads beyond the caller's, each on a stack of its own: qemu-user
// cannot start an ARM thread on a stack that the C library allocates. Each
// helper's lanes are made here, with as many chunks as memory allows. Those
// that cannot be started (no memory for a stack or one chunk, or no thread
// to be had) are done without.
void WorkerPool::start_helpers()
{
    helpers_started_ = true;
    helpers_.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) {
        if (!can_allocate(helper_stack_size + chunk_size))
            return;
        std::unique_ptr<Helper> helper(new Helper{this, std::unique_ptr<Lanes>(new Lanes(max_files)), pthread_t(), nullptr});
        void* const stack =
            mmap(nullptr, helper_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return;
        helper->stack = stack;
        pthread_attr_t attributes;
        const bool started = pthread_attr_init(&attributes) == 0 &&
                             pthread_attr_setstack(&attributes, stack, helper_stack_size) == 0 &&
                             pthread_create(&helper->thread, &attributes, helper_main, helper.get()) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) {
            munmap(stack, helper_stack_size);
            return;
        }
        helpers_.push_back(std::move(helper));
    }
}

void* WorkerPool::helper_main(void* helper)
{
    Helper& self = *static_cast<Helper*>(helper);
    self.pool->help(*self.lanes);
    return nullptr;
}

// A helper thread: takes files from the pool into lanes of its own, reads
// and hashes them round by round, and hands back those that end.
void WorkerPool::help(Lanes& lanes)
{
    lanes.owner.become();
    Held lock(mutex_);
    for (;;) {
        hand_back(lanes, lock);
        if (!share_out(lanes, lock))
            take_locked(lanes, 0, lock);
        if (lanes.files.empty()) {
            if (stopping_)
                return;
            ++idle_helpers_;
            work_.wait(lock);
            --idle_helpers_;
            continue;
        }
        lock.unlock();
        hooks::before_round(true, lanes.files.size());
        round(lanes);
        lock.lock();
    }
}

} // namespace md5sum
