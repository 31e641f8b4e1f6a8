// The deadline of a PostgreSQL connection's calls: see postgres_watchdog.h.
#include "postgres_watchdog.h"

#include <sys/socket.h>

namespace dbcl {
namespace {

// How long a cancelled call may take to end before its socket is shut down.
constexpr std::chrono::milliseconds kCancelGrace(2000);

// Sends the cancel request; it blocks until the server's postmaster answers,
// which a stopped server never does, so it runs detached and owns `cancel`.
void SendCancel(PGcancel* cancel) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
}

}  // namespace

void PostgresWatchdog::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PostgresWatchdog::Arm(int milliseconds) {
    fired_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = true;
        ++generation_;
        armed_ms_ = milliseconds;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_all();
}

void PostgresWatchdog::Disarm() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = false;
        ++generation_;
    }
    cv_.notify_all();
}

void PostgresWatchdog::Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (!armed_) {
            cv_.wait(lock);
            continue;
        }
        const std::uint64_t call = generation_;
        auto changed = [&] { return stop_ || generation_ != call; };
        if (cv_.wait_until(lock, deadline_, changed)) continue;
        // The call has had its time.
        fired_.store(true, std::memory_order_release);
        if (PGcancel* cancel = PQgetCancel(conn_)) std::thread(SendCancel, cancel).detach();
        if (cv_.wait_until(lock, std::chrono::steady_clock::now() + kCancelGrace, changed))
            continue;
        abandoned_.store(true, std::memory_order_release);
        const int socket = PQsocket(conn_);
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
        // Nothing more to do for this call; wait for the next.
        cv_.wait(lock, changed);
    }
}

}  // namespace dbcl
