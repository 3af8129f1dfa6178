// Counting the drive's listings from the development vault's access log, whose lines end with
// the request's Depth header in quotes (dev/vault). A test notes where the log stands, sends its
// requests, then asks how many listings of each depth Apache logged since. Apache writes a
// request's line just after sending its answer, so the client can hold every answer while a line
// is still to come on another connection: a marker request sent after them is awaited first, and
// then the log must stay as it is for a moment, the lines after the marker counting too.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/vault.hpp"
#include "webdav/client.hpp"

namespace ombrix::sync::testing {

struct LoggedListings {
  std::size_t depth_infinity = 0;
  std::size_t depth_one = 0;
  std::size_t depth_zero = 0;

  std::size_t total() const { return depth_infinity + depth_one + depth_zero; }
};

class ListingLog {
 public:
  ListingLog() : from_(::ombrix::testing::vault_access_log().size()) {}

  // The PROPFIND requests logged since the log was noted (or since the last call).
  LoggedListings since(const webdav::WebDavClient& client) {
    static std::atomic<int> count{0};
    const std::string marker =
        "/marqueur-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    (void)client.stat(marker);  // a 404, sent after every request to count
    std::vector<std::string> lines;
    const bool logged = ::ombrix::testing::wait_until([&] {
      lines = ::ombrix::testing::vault_access_log();
      for (std::size_t i = from_; i < lines.size(); ++i)
        if (lines[i].find(" " + marker + " ") != std::string::npos) return true;
      return false;
    });
    EXPECT_TRUE(logged) << "the marker " << marker << " never reached the access log";
    // Settled: two readings a tenth of a second apart show the same log.
    std::size_t seen = 0;
    ::ombrix::testing::wait_until([&] {
      seen = lines.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lines = ::ombrix::testing::vault_access_log();
      return lines.size() == seen;
    });
    LoggedListings listings;
    for (std::size_t i = from_; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find("\"PROPFIND ") == std::string::npos) continue;
      if (line.find(" /marqueur-") != std::string::npos) continue;  // this or an earlier marker
      if (line.ends_with("\"infinity\"")) {
        ++listings.depth_infinity;
      } else if (line.ends_with("\"1\"")) {
        ++listings.depth_one;
      } else if (line.ends_with("\"0\"")) {
        ++listings.depth_zero;
      }
    }
    from_ = lines.size();
    return listings;
  }

 private:
  std::size_t from_;
};

}  // namespace ombrix::sync::testing
