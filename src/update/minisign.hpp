// The release signatures: a minisign public key (as the build setting holds it, the base64 of the
// two-line key text) and a minisign signature file (untrusted comment, signature line, trusted
// comment, global signature), checked with libsodium. Plain values and pure functions; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_error.hpp"

namespace ombrix::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The build setting: base64 of "untrusted comment: ...\n<base64 of Ed|key id|key>\n".
Result<PublicKey> parse_public_key(std::string_view setting);

// The text of a signature file, or the base64 of that text (the manifest's form).
Result<Signature> parse_signature(std::string_view text);

// Checks that `signature` was made by `key` over the file's bytes, and that its trusted comment
// is the one signed with it. Fails with Other and a French message on any mismatch; reads the
// file once (held in memory only for the legacy, not prehashed, form).
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

}  // namespace ombrix::update
