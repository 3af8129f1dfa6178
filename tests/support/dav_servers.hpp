// The WebDAV servers that the interoperability suites run against: the development vault's
// Apache, and lighttpd and nginx from dev/webdav-servers, both serving the vault's own drive tree
// (so the tree helpers of support/vault.hpp work on all three). Each is started on first use on
// a free loopback port and stopped when the test program exits; if the program dies, each server
// stops by itself when it sees its owner process end.
#pragma once

#include <string>
#include <vector>

namespace ombrix::testing {

struct DavServer {
  std::string name;        // "apache", "lighttpd" or "nginx"
  std::string webdav_url;  // "http://127.0.0.1:PORT", no trailing "/"
  std::string username;
  std::string password;
};

// The names of the servers, Apache first.
std::vector<std::string> dav_server_names();

// The server of that name, started the first time it is asked for. When it cannot start, the
// calling test fails with the reason and the answer has an empty URL.
const DavServer& dav_server(const std::string& name);

}  // namespace ombrix::testing
