/*
 * Exercises the minisign key and signature parsers and verifiers against keys and signatures made
 * by the real tool through the release kit. Each test makes a fresh key pair in a temporary folder
 * and signs a file. It then alters the public key text, the signature text, the trusted comment or
 * the file, and expects parse_public_key, parse_signature, verify_trusted_comment or verify_file
 * to refuse the result. Signatures parse both as raw text and in their base64 manifest form, while
 * legacy whole-file signatures are refused at parse time. One test forks a child so that it can
 * measure the peak memory of a verification on its own.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "update/release_kit.hpp"

namespace ombrix::update {
namespace {

using testing::base64;

TEST(MinisignTest, RefusesMalformedPublicKeys) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const std::string text = testing::read_file(key.public_file);
  // The key line is everything after the first newline: the file without its untrusted comment
  // line, and not wrapped in the base64 that the setting needs.
  const std::string key_line = text.substr(text.find('\n') + 1);
  struct Case {
    const char* name;
    std::string setting;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not base64", "%%%%"},
      {"the bare key line", key_line},
      {"one line only", base64("untrusted comment: x\n")},
      {"key line too short", base64("untrusted comment: x\n" + key_line.substr(0, 40) + "\n")},
      {"other algorithm",
       base64("untrusted comment: x\n" + base64("Xd" + std::string(40, 'k')) + "\n")},
  };
  // The unaltered setting must parse first, so each refusal below is tied to its one change and
  // not to a key that never parsed.
  ASSERT_TRUE(parse_public_key(key.setting)) << "the well-formed key must parse";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_public_key(c.setting));
  }
}

TEST(MinisignTest, VerifiesPrehashedSignaturesAndRefusesEveryMismatch) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto other = testing::make_key_pair(dir.path(), "other");
  const auto file = dir / "archive.tar.gz";
  testing::write_file(file, std::string(100000, 'a') + "payload");
  const auto public_key = parse_public_key(key.setting);
  ASSERT_TRUE(public_key) << public_key.error().message();

  const std::string text = testing::sign_release(key, file, "2.0.0");
  auto signature = parse_signature(text);
  ASSERT_TRUE(signature) << signature.error().message();
  // verify_trusted_comment takes no file, so it judges the trusted comment and its signature on
  // their own, before any archive is read.
  EXPECT_TRUE(verify_trusted_comment(*public_key, *signature));
  EXPECT_TRUE(verify_file(*public_key, *signature, file));
  // The manifest's form: the same text in base64.
  auto from_manifest = parse_signature(base64(text));
  ASSERT_TRUE(from_manifest);
  EXPECT_TRUE(verify_file(*public_key, *from_manifest, file));

  // A different trusted comment, with the rest untouched: refused with or without the file.
  auto tampered_comment = *signature;
  // Only the comment changes and the signature bytes stay as they were, so the global signature no
  // longer matches and both checks must refuse.
  tampered_comment.trusted_comment = "ombrix 9.9.9 linux-x86_64 1";
  EXPECT_FALSE(verify_trusted_comment(*public_key, tampered_comment));
  EXPECT_FALSE(verify_file(*public_key, tampered_comment, file));

  // The same key id with another key's signature bytes.
  auto foreign = parse_signature(testing::sign_release(other, file, "2.0.0"));
  ASSERT_TRUE(foreign);
  // The other key's signature carries that key's id, so the first refusal can come from the id
  // alone.
  EXPECT_FALSE(verify_file(*public_key, *foreign, file)) << "key ids differ";
  // Copying the release key's id gets past the id check, so the next two refusals must come from
  // the signature bytes themselves.
  foreign->key_id = signature->key_id;
  EXPECT_FALSE(verify_trusted_comment(*public_key, *foreign)) << "signature by another key";
  EXPECT_FALSE(verify_file(*public_key, *foreign, file)) << "signature by another key";

  // One payload letter changes case and the length stays the same, so only the hash can reveal the
  // change.
  testing::write_file(file, std::string(100000, 'a') + "paylOad");
  auto tampered_file = verify_file(*public_key, *signature, file);
  ASSERT_FALSE(tampered_file);
  EXPECT_EQ(tampered_file.error().message(),
            "La signature ne correspond pas à l'archive de mise à jour.");
}

// A legacy signature signs the whole file, which the check would have to hold in memory: refused
// whatever it signs.
TEST(MinisignTest, RefusesLegacyWholeFileSignatures) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto file = dir / "archive.tar.gz";
  testing::write_file(file, "payload");
  // The last argument makes sign_file pass -l, which signs the whole file instead of its hash.
  const std::string legacy = testing::sign_file(key, file, "ombrix 2.0.0 linux-x86_64 1", true);
  // Both the raw text and its base64 form are refused, so the manifest route cannot bring in a
  // legacy signature.
  for (const std::string& text : {legacy, base64(legacy)}) {
    auto signature = parse_signature(text);
    ASSERT_FALSE(signature);
    EXPECT_NE(signature.error().message().find("ancien format"), std::string::npos)
        << signature.error().message();
  }
}

// The archive is hashed block by block: verifying a 128 MiB file in a process of its own stays
// far below the file's size in memory.
TEST(MinisignTest, VerifiesALargeArchiveWithoutHoldingItInMemory) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto file = dir / "large.tar.gz";
  testing::write_file(file, "start");
  // resize_file pads with zero bytes to 128 << 20 = 134217728 bytes, after the five written ones.
  std::filesystem::resize_file(file, 128u << 20);
  auto signature = parse_signature(testing::sign_release(key, file, "2.0.0"));
  ASSERT_TRUE(signature) << signature.error().message();
  const auto public_key = parse_public_key(key.setting);
  ASSERT_TRUE(public_key);

  // Verifying in a forked child gives wait4 a peak resident size for that process alone, apart
  // from the parent's gtest state.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without atexit handlers or gtest teardown, so only the exit code carries
  // the verdict.
  if (child == 0) ::_exit(verify_file(*public_key, *signature, file) ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the signature verifies";
  // ru_maxrss counts kilobytes on Linux, so the bound is 64 MiB, half the file's size.
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident KiB";
}

TEST(MinisignTest, ReadsTheReleaseFromTheTrustedComment) {
  struct Case {
    const char* comment;
    bool valid;
    const char* version;
    const char* platform;
  };
  // Accepted comments are the fixed first word, a version and a platform, with an optional
  // trailing field. The tab-separated file form, a bare version, another first word and the empty
  // string are refused.
  const Case cases[] = {
      {"ombrix 2.0.0 linux-x86_64 1765843200", true, "2.0.0", "linux-x86_64"},
      {"ombrix 2.0.0-rc.1 linux-x86_64", true, "2.0.0-rc.1", "linux-x86_64"},
      {"ombrix 2.0.0 darwin-aarch64 1", true, "2.0.0", "darwin-aarch64"},
      {"timestamp:1765843200\tfile:ombrix-2.0.0-linux-x86_64.tar.gz", false, "", ""},
      {"file:2.0.0", false, "", ""},
      {"ombrix 2.0.0", false, "", ""},
      {"other 2.0.0 linux-x86_64 1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto release = parse_trusted_comment(c.comment);
    // Comparing as bool keeps parse failures and false successes apart before the fields are read.
    ASSERT_EQ(static_cast<bool>(release), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(release->version, c.version);
    EXPECT_EQ(release->platform, c.platform);
  }
}

TEST(MinisignTest, RefusesMalformedSignatures) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto file = dir / "f";
  testing::write_file(file, "x");
  const std::string text = testing::sign_release(key, file, "2.0.0");
  std::vector<std::string> lines;
  // Splits on '\n' and drops the separators. When find returns npos, start jumps to the end, so a
  // final newline adds no empty line.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // A prehashed signature file has four lines here. Each case below rebuilds it with one line
  // removed, shortened, replaced or given another algorithm tag.
  ASSERT_EQ(lines.size(), 4u);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"},
      {"no trusted comment", lines[0] + "\n" + lines[1] + "\nnot trusted\n" + lines[3] + "\n"},
      {"short signature",
       lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3] + "\n"},
      {"short global signature",
       lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(0, 20) + "\n"},
      {"unknown algorithm", lines[0] + "\n" + base64("Xx" + std::string(72, 's')) + "\n" +
                                lines[2] + "\n" + lines[3] + "\n"},
  };
  // The intact text must parse, which pins each refusal below on its single change.
  ASSERT_TRUE(parse_signature(text));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signature(c.text));
  }
}

}  // namespace
}  // namespace ombrix::update
