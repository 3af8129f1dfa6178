// Digests, random tokens and the small text encodings the vault's server needs (SHA-1 as
// htpasswd writes it, Base64, percent-encoding of query values, HTML escaping).
// Pure functions over OpenSSL libcrypto; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::vault {

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// The raw 20-byte SHA-1 digest.
std::string sha1(std::string_view bytes);
// Lower-case hexadecimal form of bytes.
std::string hex(std::string_view bytes);
// `bytes` random bytes from the system's secure generator, as lower-case hexadecimal; empty when
// the generator fails.
std::string random_hex(std::size_t bytes);
// Byte-wise comparison whose time does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);
// Percent-encodes every byte that is not an unreserved URL character (letters, digits, -._~).
std::string percent_encode(std::string_view text);
// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace ombrix::vault
