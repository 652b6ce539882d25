// The syncer: one fdatasync of the log covers every batch committed meanwhile, and only then
// are the batches' verdicts published and their rows let go.
#include <unistd.h>

#include "store/sqlite/sqlite_store_impl.h"

namespace sqlite_store {

void SqliteStore::publish(std::vector<Batch> &batches, bool synced) {
    // state_ is held. The verdicts and the release of their rows go together, so that a reader
    // either still holds a row back or comes after its verdict.
    for (Batch &batch : batches) {
        uint32_t durable = 0;
        if (synced && batch.committed)
            for (const Outcome &o : batch.outcomes) durable += o.verdict.accepted ? 1 : 0;
        for (size_t i = 0; i < batch.outcomes.size(); i++) {
            Outcome &o = batch.outcomes[i];
            if (o.new_row) {
                if (synced) {
                    held_.release(o.event->id);
                } else {
                    // Committed and visible to a fresh connection, but not known to be on the
                    // disk: refused, and kept out of every answer.
                    o.verdict = {false, false, kStoreFailed, kStoreFailed};
                }
            } else if (!synced && o.verdict.accepted) {
                o.verdict = {false, false, kStoreFailed, kStoreFailed};
            }
            push_verdict(o.ticket, std::move(o.verdict), std::move(o.event), i + 1 == batch.outcomes.size() ? durable : 0);
        }
        writes_pending_.fetch_sub(batch.outcomes.size(), std::memory_order_relaxed);
    }
    batches.clear();
    completed_.notify_all();
}

void SqliteStore::run_syncer() {
    std::unique_lock<std::mutex> lock(state_);
    for (;;) {
        sync_work_.wait(lock, [this] { return stopping_syncer_ || !unsynced_batches_.empty(); });
        if (unsynced_batches_.empty()) return;
        std::vector<Batch> batches;
        batches.swap(unsynced_batches_);
        lock.unlock();
        bool wrote = false;
        for (const Batch &b : batches) wrote = wrote || b.committed;
        bool synced = !wrote || log_fd_ < 0 || (options_.sync_log ? options_.sync_log(log_fd_) : fdatasync(log_fd_)) == 0;
        if (!synced && writable_.exchange(false)) {
            // A later sync of the same file may report success over pages the kernel dropped, so
            // no later commit can be trusted either: writes are refused from now on.
            log_error("Failed to sync the database log; refusing writes from now on");
        }
        lock.lock();
        publish(batches, synced);
        lock.unlock();
        wake_service();
        lock.lock();
    }
}

} // namespace sqlite_store
