// A deadline for the calls of one PostgreSQL connection. libpq waits for the
// server's answer without end; a server that has stopped (a stalled host, a
// postmaster under SIGSTOP) never answers, and its own timeouts cannot fire.
// The engine arms the watchdog around every call that waits for the server;
// when the deadline passes, the watchdog sends a cancel request (on a thread
// of its own, since the request itself needs the server), and when the call
// still has no answer a grace period later it shuts the connection's socket
// down, which ends libpq's wait with a lost connection.
//
// Thread-safety: Arm, Disarm and the queries belong to the connection's
// thread; the watchdog's own thread only reads the connection's socket and
// cancel key.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dbcl {

class PostgresWatchdog {
public:
    explicit PostgresWatchdog(PGconn* conn) : conn_(conn) {}
    ~PostgresWatchdog() { Stop(); }
    PostgresWatchdog(const PostgresWatchdog&) = delete;
    PostgresWatchdog& operator=(const PostgresWatchdog&) = delete;

    // Starts the deadline of one call (`milliseconds` > 0); clears Fired.
    void Arm(int milliseconds);
    void Disarm();
    // Ends the watchdog's thread; call before the connection is freed.
    void Stop();
    // The last armed call passed its deadline and was cancelled.
    bool Fired() const { return fired_.load(std::memory_order_acquire); }
    // The cancel went unanswered too: the socket was shut down.
    bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    int ArmedMilliseconds() const { return armed_ms_; }

private:
    void Run();

    PGconn* conn_;
    std::mutex mu_;  // guards everything below but the atomics
    std::condition_variable cv_;
    std::thread thread_;  // started at the first Arm
    bool stop_ = false;
    bool armed_ = false;
    std::uint64_t generation_ = 0;  // one per Arm
    std::chrono::steady_clock::time_point deadline_;
    // When the thread looks next on its own (max: only when woken).
    std::chrono::steady_clock::time_point wake_ = std::chrono::steady_clock::time_point::max();
    int armed_ms_ = 0;
    std::atomic<bool> fired_{false};
    std::atomic<bool> abandoned_{false};
};

}  // namespace dbcl
