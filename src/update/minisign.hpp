// The release signatures: a minisign public key (as the build setting holds it, the base64 of the
// two-line key text) and a minisign signature file (untrusted comment, signature line, trusted
// comment, global signature), checked with libsodium. Only prehashed signatures ("ED": Ed25519
// over the BLAKE2b-512 digest of the file) are accepted, so a file of any size is checked by
// streaming it. The trusted comment, covered by the global signature, names the release:
// "ombrix VERSION PLATFORM …". Plain values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace ombrix::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The build setting: base64 of "untrusted comment: ...\n<base64 of Ed|key id|key>\n".
Result<PublicKey> parse_public_key(std::string_view setting);

// The text of a signature file, or the base64 of that text (the manifest's form). A legacy
// signature over the whole file ("Ed") is refused.
Result<Signature> parse_signature(std::string_view text);

// Checks that `signature` comes from `key` and that its trusted comment is the one signed with it
// (the global signature). Needs no file: done before anything is downloaded.
Status verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks the trusted comment as above, then that `signature` was made by `key` over the file's
// BLAKE2b-512 digest, reading the file once in blocks. Fails with Other and a French sentence on
// any mismatch.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

// What a release's trusted comment says: "ombrix VERSION PLATFORM", then anything (the release
// tool adds the time of signing).
struct SignedRelease {
  std::string version;
  std::string platform;
};

// Reads a trusted comment of that form; fails for any other text.
Result<SignedRelease> parse_trusted_comment(std::string_view comment);

}  // namespace ombrix::update
