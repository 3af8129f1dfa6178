// Plain TCP sockets on 127.0.0.1 for the loopback relays of the tests and benchmarks. Stateless
// functions, safe from any thread; the caller owns (and closes) the sockets they return.
#pragma once

namespace ombrix::testing {

// A socket connected to 127.0.0.1:port, close-on-exec; -1 when the connection fails.
int connect_loopback(int port);

// A socket listening on 127.0.0.1 on a free port, close-on-exec, with `backlog` waiting
// connections at most; its port goes to `port`. -1 (and port 0) on failure.
int listen_loopback(int backlog, int& port);

}  // namespace ombrix::testing
