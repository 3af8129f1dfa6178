/*
 * Implements the release kit for the update tests. Key pairs and signatures come from the minisign
 * binary and the release signing tool, run as child processes. Archives come from tar or from a
 * ustar stream written by hand through zlib. ReleaseServer serves fixed bodies from an httplib
 * server on its own thread. The handler and the test thread share bodies_ and the stopping_,
 * holding_ and released_ flags under mutex_, and providers that wait sleep on stopped_. The
 * destructor must therefore raise stopping_ and notify before it stops the server and joins its
 * thread.
 */
#include "update/release_kit.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/process.hpp"
#include "support/self_signed_certificate.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
  KeyPair key;
  key.public_file = folder / (name + ".pub");
  key.secret_file = folder / (name + ".key");
  // -W writes the secret key without a password, so later signing needs no prompt.
  auto made = run_process({"/usr/bin/minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
                           key.secret_file.string()});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  // The setting is the whole public key file, comment line included, in base64.
  key.setting = base64(read_file(key.public_file));
  return key;
}

std::string sign_file(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                      bool legacy) {
  // The signature path is given with -x so that the same path can be read back once minisign
  // exits.
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"/usr/bin/minisign",
                                   "-S",
                                   "-s",
                                   key.secret_file.string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   signature.string(),
                                   "-t",
                                   trusted_comment};
  if (legacy) argv.push_back("-l");
  auto signed_ = run_process(argv);
  EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
  return read_file(signature);
}

std::string sign_release(const KeyPair& key, const fs::path& archive, const std::string& version) {
  // The signing tool gets the archive, the version and the secret key, and its signature is read
  // from <archive>.minisig beside the archive.
  auto signed_ =
      run_process({OMBRIX_RELEASE_SIGN, archive.string(), version, key.secret_file.string()});
  EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
  return read_file(archive.string() + ".minisig");
}

// Standard base64 with '=' padding, for settings and manifest signatures.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters. The loop stops with 0, 1 or 2 bytes
  // left over.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Leftover bytes are padded: "ab" gives n = 0x616200 and "YWI=", and "a" alone gives "YQ==".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // With one leftover byte only 8 bits are real, so the third character is padding too.
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void make_tar_gz(const fs::path& tree, const fs::path& archive) {
  // As scripts/release makes them: the folder's own "./" entry first.
  auto made = run_process({"/usr/bin/tar", "-czf", archive.string(), "-C", tree.string(), "."});
  ASSERT_EQ(made.exit_code, 0) << made.err;
}

void write_tar_gz(const fs::path& archive, const std::vector<TarEntry>& entries) {
  gzFile out = gzopen(archive.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (const auto& entry : entries) {
    // Fields sit at the ustar offsets: name 0, mode 100, owner 108, group 116, size 124, time 136,
    // checksum 148, type 156, link name 157, magic 257, version 263.
    char header[512] = {};
    // strncpy copies at most 100 bytes, so longer names are cut and a name of exactly 100 bytes
    // has no terminator.
    std::strncpy(header, entry.name.c_str(), 100);
    std::snprintf(header + 100, 8, "%07o", entry.mode);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    // The size is written in octal, so 7 bytes is written as 00000000007.
    std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(entry.content.size()));
    std::snprintf(header + 136, 12, "%011o", 0);
    header[156] = entry.type;
    std::strncpy(header + 157, entry.link.c_str(), 100);
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // Following the tar rule, the checksum field counts as eight spaces while the sum is taken.
    // The sum of all 512 unsigned bytes is then written as six octal digits and the NUL that
    // snprintf adds, leaving byte 155 a space.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    gzwrite(out, header, 512);
    if (!entry.content.empty()) {
      gzwrite(out, entry.content.data(), static_cast<unsigned>(entry.content.size()));
      // Content is padded to a 512-byte block: 7 bytes need (512 - 7) % 512 = 505 zeros, and 512
      // bytes need none. Entries without content write only their header.
      const std::size_t padding = (512 - entry.content.size() % 512) % 512;
      const std::string zeros(padding, '\0');
      if (padding > 0) gzwrite(out, zeros.data(), static_cast<unsigned>(padding));
    }
  }
  // Two zero blocks mark the end of the archive.
  const std::string end(1024, '\0');
  gzwrite(out, end.data(), static_cast<unsigned>(end.size()));
  gzclose(out);
}

ReleaseServer::ReleaseServer(Transport transport) {
  if (transport == Transport::Https) {
    certificate_ = std::make_unique<SelfSignedCertificate>("Ombrix releases", "IP:127.0.0.1");
    server_ = std::make_unique<httplib::SSLServer>(certificate_->cert(), certificate_->key());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  // One handler serves every path. The body is found under mutex_ and kept through a shared_ptr,
  // so a later put() on the same path cannot free bytes still being sent.
  server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const Body> body;
    {
      std::scoped_lock lock(mutex_);
      auto found = bodies_.find(request.path);
      if (found != bodies_.end()) body = found->second;
    }
    if (!body) {
      response.status = 404;
      return;
    }
    // A stalled body announces its full length but sends at most 64 KiB at offset 0. The next call
    // waits until the destructor sets stopping_, and returning false then drops the connection
    // with the body unfinished.
    if (body->stall) {
      response.set_content_provider(
          body->bytes.size(), "application/octet-stream",
          [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0)
              return sink.write(body->bytes.data(),
                                std::min<std::size_t>(65536, body->bytes.size()));
            // Holds the connection open, sending nothing, until the server stops.
            std::unique_lock lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_; });
            return false;
          });
      return;
    }
    if (body->held) {
      response.set_content_provider(
          body->bytes.size(), "application/octet-stream",
          [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // If the body is shorter than 64 KiB, it all goes out at offset 0 and no wait follows.
            const std::size_t first = std::min<std::size_t>(65536, body->bytes.size());
            if (offset == 0) return sink.write(body->bytes.data(), first);
            {
              std::unique_lock lock(mutex_);
              // holding_ is true only during the wait, which lets a test poll holding() to learn
              // that the first part has gone out.
              holding_ = true;
              stopped_.wait(lock, [this] { return stopping_ || released_; });
              holding_ = false;
              // Stopping wins over release, so a destructor can never be left waiting behind a
              // write.
              if (stopping_) return false;
            }
            // After release the rest is sent from the offset reached, e.g. 65536 onward for a 1
            // MiB body.
            return sink.write(body->bytes.data() + offset, body->bytes.size() - offset);
          });
      return;
    }
    // A body that is neither stalled, held nor chunked goes out whole with a Content-Length.
    if (!body->chunked) {
      response.set_content(body->bytes, "application/octet-stream");
      return;
    }
    // Chunked bodies go out in 4096-byte pieces with no Content-Length. An offset at or past the
    // end calls done() to close the stream.
    response.set_chunked_content_provider(
        "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->bytes.size()) {
            sink.done();
            return true;
          }
          const std::size_t length = std::min<std::size_t>(4096, body->bytes.size() - offset);
          return sink.write(body->bytes.data() + offset, length);
        });
  });
  // Binding to any free loopback port before the loop starts means port_ and url() are valid as
  // soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose loop runs.
  EXPECT_TRUE(wait_until([this] { return server_->is_running(); }, std::chrono::seconds(10)));
}

// stopping_ is set and waiters are woken first, so stalled or held providers return false and free
// their connections. Only then can stop() end listen_after_bind and let join return.
ReleaseServer::~ReleaseServer() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  thread_.join();
}

// A put on an existing path replaces its body. Responses already under way keep the old one
// through their shared_ptr.
void ReleaseServer::put(const std::string& path, std::string body, bool chunked, bool stall,
                        bool held) {
  auto stored = std::make_shared<Body>();
  stored->bytes = std::move(body);
  stored->chunked = chunked;
  stored->stall = stall;
  stored->held = held;
  std::scoped_lock lock(mutex_);
  bodies_[path] = std::move(stored);
}

std::string ReleaseServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::write_authority(const std::filesystem::path& file) const {
  // Only an HTTPS server made a certificate, so a plain one fails the test here instead of
  // dereferencing null.
  ASSERT_NE(certificate_, nullptr) << "a plain HTTP server has no certificate";
  certificate_->write_pem(file);
}

bool ReleaseServer::holding() const {
  std::scoped_lock lock(mutex_);
  return holding_;
}

// released_ is never reset, so every held body from now on sends its rest without waiting.
void ReleaseServer::release() {
  {
    std::scoped_lock lock(mutex_);
    released_ = true;
  }
  stopped_.notify_all();
}

}  // namespace ombrix::testing
