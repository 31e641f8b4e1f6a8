// The locations a test moves a store between, a company file or the test
// server, and the directions of such a move in each dump format, for the
// tests that dump on one engine and restore on the other.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace dmtest {

// Locations made for one test, the server's dropped when it ends.
class Locations {
public:
    explicit Locations(const TempDir& dir) : dir_(dir) {}
    ~Locations() {
        for (const std::string& location : made_) DropLocation(location);
    }
    Locations(const Locations&) = delete;
    Locations& operator=(const Locations&) = delete;

    // A new location on the test's engine (FreshLocation).
    std::string Fresh(const std::string& name) {
        made_.push_back(FreshLocation(dir_, name));
        return made_.back();
    }
    // A new company file, or a new location on the test server.
    std::string On(bool server, const std::string& name) {
        return server ? Fresh(name) : dir_.File(name + ".db");
    }

private:
    const TempDir& dir_;
    std::vector<std::string> made_;
};

struct Direction {
    bool fromServer;
    bool toServer;
    const char* format;
};

inline void PrintTo(const Direction& d, std::ostream* os) {
    *os << (d.fromServer ? "server" : "file") << " to " << (d.toServer ? "server" : "file") << ", "
        << d.format;
}

// Whether the move needs the test server, which this run lacks.
inline bool LacksServer(const Direction& d) {
    return (d.fromServer || d.toServer) && !OnPostgres();
}

// Both formats; the moves that touch the server in one of them each.
inline auto EveryDirection() {
    return ::testing::Values(Direction{false, false, "json"}, Direction{false, false, "csv"},
                             Direction{false, true, "json"}, Direction{true, false, "csv"},
                             Direction{true, true, "json"}, Direction{true, true, "csv"});
}

inline std::string DirectionName(const ::testing::TestParamInfo<Direction>& info) {
    return std::string(info.param.fromServer ? "Server" : "File") + "To" +
           (info.param.toServer ? "Server" : "File") + info.param.format;
}

}  // namespace dmtest
