/*
 * Byte-level helpers built on OpenSSL and small character tables. They cover Base64 and SHA-1
 * digests, lowercase hex, random hex identifiers, a comparison of secrets that checks the length
 * first and then compares in constant time, percent-encoding and HTML escaping. When an OpenSSL
 * call fails, the helper returns an empty string instead of an error.
 */
#include "encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace ombrix::vault {

std::string base64(std::string_view bytes) {
  // Base64 needs 4 characters per started group of 3 bytes: 5 bytes give 4*((5+2)/3) = 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // A negative count from OpenSSL yields an empty string.
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

std::string sha1(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Returns the 20 raw digest bytes, not text, or an empty string when hashing fails.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The high nibble comes first: byte 0xAB gives "ab".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // Returns an empty string when the generator fails; 4 bytes give 8 hex digits.
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return {};
  return hex(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
  // Different lengths return false at once; equal lengths are compared in a time that does not
  // depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // This is the same unreserved set as on the device page. Every other byte becomes %XX in
    // uppercase, including each byte of a UTF-8 character: a space gives %20.
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  // Escapes the five characters that matter in HTML text and in quoted attributes; every other
  // byte passes through unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace ombrix::vault
