/*
 * Fills entries at the back of the ring and reports them from the front, so an unfinished file
 * holds back finished ones behind it.
 */
#include "report_queue.h"

namespace md5sum {

Entry& ReportQueue::push()
{
    calling_thread_.check();
    // Needs full() to be false: with 4 queued in a ring of 4, at(4) wraps onto the front entry.
    Entry& entry = at(queued_++);
    entry.state.store(State::waiting, std::memory_order_relaxed);
    entry.way = Way::unknown;
    entry.fd = -1;
    entry.buffer = nullptr;
    entry.size = entry.done = 0;
    entry.context.init();
    entry.error = 0;
    entry.has_data = false;
    return entry;
}

void ReportQueue::report_done(Output& output)
{
    calling_thread_.check();
    while (queued_ != 0 && at(0).state.load(std::memory_order_acquire) == State::done) {
        Entry& entry = at(0);
        if (entry.note) {
            entry.note();
            // push() does not reset the note; left set, it could run in place of a later file's
            // report.
            entry.note = nullptr;
        } else {
            // Only a file read to its end has a finalized context.
            entry.report(Result{entry.name, entry.error, entry.context.bytes(), entry.has_data ? entry.data : nullptr});
        }
        first_ = (first_ + 1) % entries_.size();
        --queued_;
    }
    output.write_lines();
}

} // namespace md5sum
