// The deadline of a PostgreSQL connection's calls: see postgres_watchdog.h.
#include "postgres_watchdog.h"

#include "postgres_socket.h"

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

// Calls come and go far more often than deadlines pass: Arm and Disarm only
// record the call, and the thread is woken only when it would otherwise
// look too late (it sleeps until `wake_`). On waking it checks the call
// that is armed then, so a call that ended meanwhile is never cancelled.
void PostgresWatchdog::Arm(int milliseconds) {
    fired_.store(false, std::memory_order_release);
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = true;
        ++generation_;
        armed_ms_ = milliseconds;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
        tell = deadline_ < wake_;
    }
    if (tell) cv_.notify_all();
}

void PostgresWatchdog::Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    ++generation_;
}

void PostgresWatchdog::Run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (!armed_) {
            wake_ = Clock::time_point::max();
            cv_.wait(lock);
            continue;
        }
        if (Clock::now() < deadline_) {
            wake_ = deadline_;
            cv_.wait_until(lock, deadline_);
            continue;
        }
        // The call has had its time.
        const std::uint64_t call = generation_;
        auto changed = [&] { return stop_ || generation_ != call; };
        fired_.store(true, std::memory_order_release);
        if (PGcancel* cancel = PQgetCancel(conn_)) std::thread(SendCancel, cancel).detach();
        wake_ = Clock::now() + kCancelGrace;
        if (cv_.wait_until(lock, wake_, changed)) continue;
        abandoned_.store(true, std::memory_order_release);
        const int socket = PQsocket(conn_);
        if (socket >= 0) ShutDownSocket(socket);
        // Nothing more to do for this call; wait for the next.
        wake_ = Clock::time_point::max();
        cv_.wait(lock, changed);
    }
}

}  // namespace dbcl
