// What the update tests need to play a release server: key pairs and signatures made by the real
// minisign tool, archives made by tar (or written block by block for hostile ones), and a
// loopback HTTP server holding the manifest and the archives. One per test; not shared between
// threads except the server, which serves from its own thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/self_signed_certificate.hpp"

namespace ombrix::testing {

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string setting;  // base64 of the public key file: the build setting's form
};

// Makes an unencrypted key pair with `minisign -G -W` in `folder`.
KeyPair make_key_pair(const std::filesystem::path& folder, const std::string& name);

// Signs `file` with `minisign -S` (prehashed, or legacy with `legacy`) and returns the signature
// file's text.
std::string sign_file(const KeyPair& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

// Signs a release archive of `version` with the release tool's own signing step
// (scripts/release-sign) and returns the signature file's text.
std::string sign_release(const KeyPair& key, const std::filesystem::path& archive,
                         const std::string& version);

std::string base64(const std::string& bytes);

// A tar.gz made by tar from `tree`, with "./" and then "./bin/…" names like a release.
void make_tar_gz(const std::filesystem::path& tree, const std::filesystem::path& archive);

// One entry of a hand-written archive.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' device
  std::string content;
  std::string link;
  unsigned mode = 0644;
};
// Writes a gzip-compressed ustar archive of exactly these entries, names unchecked.
void write_tar_gz(const std::filesystem::path& archive, const std::vector<TarEntry>& entries);

// A release server on 127.0.0.1, over plain HTTP or over HTTPS with a self-signed certificate
// for 127.0.0.1 (its own authority, written out for OMBRIX_CA_FILE): fixed bodies by path; with
// `chunked`, archives are sent without Content-Length; with `stall`, the first 64 KiB of the body
// are sent and then nothing until the server goes; with `held`, the first 64 KiB and then the
// rest once release() is called.
class ReleaseServer {
 public:
  enum class Transport { Http, Https };
  explicit ReleaseServer(Transport transport = Transport::Http);
  ~ReleaseServer();
  void put(const std::string& path, std::string body, bool chunked = false, bool stall = false,
           bool held = false);
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // The certificate an HTTPS server presents, as a PEM file of one authority.
  void write_authority(const std::filesystem::path& file) const;
  // Whether a held body has sent its first part and waits; lets it send the rest.
  bool holding() const;
  void release();

 private:
  struct Body {
    std::string bytes;
    bool chunked = false;
    bool stall = false;
    bool held = false;
  };
  std::unique_ptr<SelfSignedCertificate> certificate_;
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::condition_variable stopped_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards bodies_, stopping_, holding_ and released_
  std::map<std::string, std::shared_ptr<const Body>> bodies_;
  bool stopping_ = false;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace ombrix::testing
