/*
 * Parses minisign public keys and signature files into fixed-size byte arrays and checks them with
 * libsodium's Ed25519 verification. Parsing base64-decodes the text, splits it into trimmed lines
 * and slices each decoded binary line at fixed offsets: two algorithm bytes, an 8-byte key id,
 * then the key or signature. verify_file first runs verify_trusted_comment, then hashes the file
 * in 64 KiB blocks with BLAKE2b-512 and checks the signature over that digest. parse_public_key,
 * parse_signature and verify_trusted_comment each call sodium_init before any libsodium work.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace ombrix::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

AppError bad_key(std::string_view why) {
  return AppError::other(
      fmt::format("La clé publique de mise à jour de cette version est invalide ({}).", why));
}
AppError bad_signature(std::string_view why) {
  return AppError::other(fmt::format("La signature de la mise à jour est illisible ({}).", why));
}

bool start_sodium() { return sodium_init() >= 0; }

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  // Base64 gives 3 bytes per 4 characters, and the extra 3 cover a final partial group: 58
  // characters get room for 45 bytes, then the vector is resized to the decoded length.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and decoding must consume the whole text: a stray character stops
  // `end` early, and the input is refused rather than truncated.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// A trailing newline ends the loop without adding an empty last line, so "a\nb\n" gives two lines;
// blank lines in the middle are kept and counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view setting) {
  if (!start_sodium()) return AppError::other("La bibliothèque libsodium est indisponible.");
  setting = trim(setting);
  if (setting.empty()) return bad_key("aucune clé dans cette version");
  const auto text = decode_base64(setting);
  if (!text) return bad_key("base64 attendu");
  // The decoded key is itself text: an untrusted comment line, then a base64 line holding the
  // binary key.
  const std::string key_text(text->begin(), text->end());
  const auto lines = lines_of(key_text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
    return bad_key("deux lignes attendues, commentaire puis clé");
  const auto raw = decode_base64(lines[1]);
  // The 42 bytes are 2 algorithm bytes, an 8-byte key id at offset 2 and the 32-byte key at offset
  // 10, as the copies below take them.
  if (!raw || raw->size() != 42) return bad_key("la clé doit faire 42 octets");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad_key("algorithme Ed25519 attendu");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (!start_sodium()) return AppError::other("La bibliothèque libsodium est indisponible.");
  text = trim(text);
  // Declared outside the branch because `text` is repointed at it and must stay valid for the line
  // parsing below.
  std::string decoded;
  // Text starting with the untrusted comment is a signature file as it is; anything else is taken
  // as its base64, and the decoded text is parsed the same way.
  if (!starts_with(text, kUntrusted)) {
    // The manifest carries the signature file as base64 on one line.
    const auto bytes = decode_base64(text);
    if (!bytes) return bad_signature("ni fichier de signature ni base64");
    decoded.assign(bytes->begin(), bytes->end());
    text = decoded;
  }
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return bad_signature("quatre lignes attendues");
  const auto signature_line = decode_base64(lines[1]);
  // The 74 bytes are 2 algorithm bytes, an 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!signature_line || signature_line->size() != 74)
    return bad_signature("la signature doit faire 74 octets");
  Signature signature;
  const unsigned char a = (*signature_line)[0], b = (*signature_line)[1];
  // "Ed" marks a signature over the whole file and gets its own message; only "ED", the prehashed
  // form, passes the next check.
  if (a == 'E' && b == 'd')
    return AppError::other(
        "La signature de la mise à jour est de l'ancien format, sur le fichier entier, qui n'est "
        "plus accepté.");
  if (a != 'E' || b != 'D') return bad_signature("algorithme inconnu");
  std::memcpy(signature.key_id.data(), signature_line->data() + 2, 8);
  std::memcpy(signature.signature.data(), signature_line->data() + 10, 64);
  // The text after the prefix is stored as lines_of left it; verify_trusted_comment checks the
  // global signature over exactly these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64)
    return bad_signature("signature globale de 64 octets attendue");
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Status verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (!start_sodium()) return AppError::other("La bibliothèque libsodium est indisponible.");
  // Key ids are compared first, so a release signed with another key gets a distinct message
  // before any cryptographic check.
  if (key.key_id != signature.key_id)
    return AppError::other(
        "L'archive de mise à jour est signée par une autre clé que celle de cette version.");
  // The global signature covers the file's signature and the trusted comment together.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return AppError::other(
        "Le commentaire de confiance de la signature de mise à jour a été modifié.");
  }
  return ok();
}

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file) {
  OMBRIX_TRY(verify_trusted_comment(key, signature));
  const auto unreadable = [&] {
    return AppError::other(
        fmt::format("L'archive de mise à jour {} n'a pas pu être lue.", file.string()));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable();
  crypto_generichash_state state;
  // With no key and the maximum output length, this is a plain BLAKE2b-512 digest, the value a
  // prehashed signature is made over.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read sets eof and fail but may still deliver a partial block, so gcount is taken on
  // every pass; only bad() afterwards signals a read error.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
  }
  if (in.bad()) return unreadable();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                  key.key.data()) != 0)
    return AppError::other("La signature ne correspond pas à l'archive de mise à jour.");
  return ok();
}

Result<SignedRelease> parse_trusted_comment(std::string_view comment) {
  std::vector<std::string_view> words;
  // Empty words are dropped, so runs of spaces separate words. For "ombrix 1.2.0 linux-x86_64 t",
  // the version is 1.2.0, the platform is linux-x86_64, and the rest is ignored.
  while (!comment.empty()) {
    const auto space = comment.find(' ');
    const auto word = comment.substr(0, space);
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  if (words.size() < 3 || words[0] != "ombrix")
    return AppError::other(
        "La signature de la mise à jour ne nomme pas de version d'Ombrix dans son commentaire de "
        "confiance.");
  return SignedRelease{std::string(words[1]), std::string(words[2])};
}

}  // namespace ombrix::update
