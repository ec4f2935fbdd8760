#include "native/foliodesk/text_blocks.h"

#include "kit/columns.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kvt::foliodesk {

size_t worker_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return (size_t)std::max(1, CPU_COUNT(&set));
    return 1;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

int write_blocks(size_t blocks, size_t threads, std::vector<Out> &outs, const TextSink &sink,
                 const std::function<void(size_t, Out &)> &make) {
    // Each slot of the ring has its own signals, so that a written block
    // wakes only the worker waiting for its slot, and a made one only this
    // thread when it is the block it writes next.
    struct Slot {
        std::condition_variable made, freed;
        size_t block = 0;  // the block made in it, plus one
    };
    const size_t slots = outs.size();
    std::vector<Slot> ring(slots);
    std::mutex lock;
    size_t written = 0;
    bool stop = false;
    std::exception_ptr failure;
    std::atomic<size_t> next{0};
    auto work = [&] {
        kit::ready_for_throws();
        for (size_t b; (b = next.fetch_add(1)) < blocks;) {
            Slot &slot = ring[b % slots];
            {
                std::unique_lock<std::mutex> guard(lock);
                slot.freed.wait(guard, [&] { return stop || b < written + slots; });
                if (stop) return;
            }
            std::exception_ptr caught;
            Out &out = outs[b % slots];
            try {
                out.clear();
                make(b, out);
            } catch (...) {
                caught = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                slot.block = b + 1;
                if (caught && !failure) failure = caught;
            }
            slot.made.notify_one();
        }
    };
    // one block gives the workers nothing to share: it is made here
    if (blocks <= 1) threads = 0;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::min(threads, blocks); ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {  // no thread, or no memory for one: those begun do the work
            break;
        }
    }
    int error = 0;
    for (size_t b = 0; b < blocks && !error && !failure; ++b) {
        Slot &slot = ring[b % slots];
        if (!pool.empty()) {
            std::unique_lock<std::mutex> guard(lock);
            slot.made.wait(guard, [&] { return slot.block == b + 1; });
            if (failure) break;
        }
        // the workers are stopped and joined below whatever is thrown here
        try {
            if (pool.empty()) {  // no thread to be had: made here, one at a time
                outs[b % slots].clear();
                make(b, outs[b % slots]);
            }
            const Out &out = outs[b % slots];
            if (!sink(out.data(), out.size())) error = errno;
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            failure = std::current_exception();
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            written = b + 1;
        }
        slot.freed.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    for (Slot &slot : ring) slot.freed.notify_all();
    for (std::thread &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return error;
}

}  // namespace kvt::foliodesk
