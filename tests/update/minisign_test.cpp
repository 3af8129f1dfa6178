#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/release_kit.hpp"

namespace ombrix::update {
namespace {

using testing::base64;

TEST(MinisignTest, RefusesMalformedPublicKeys) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const std::string text = testing::read_file(key.public_file);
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
  ASSERT_TRUE(parse_public_key(key.setting)) << "the well-formed key must parse";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_public_key(c.setting));
  }
}

TEST(MinisignTest, VerifiesBothSignatureFormsAndRefusesEveryMismatch) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto other = testing::make_key_pair(dir.path(), "other");
  const auto file = dir / "archive.tar.gz";
  testing::write_file(file, std::string(100000, 'a') + "payload");
  const auto public_key = parse_public_key(key.setting);
  ASSERT_TRUE(public_key) << public_key.error().message();

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text =
        testing::sign_file(key, file, "timestamp:1 file:archive.tar.gz", legacy);
    auto signature = parse_signature(text);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_TRUE(verify_file(*public_key, *signature, file));
    // The manifest's form: the same text in base64.
    auto from_manifest = parse_signature(base64(text));
    ASSERT_TRUE(from_manifest);
    EXPECT_TRUE(verify_file(*public_key, *from_manifest, file));

    // A different trusted comment, with the rest untouched.
    auto tampered_comment = *signature;
    tampered_comment.trusted_comment += " version:9.9.9";
    EXPECT_FALSE(verify_file(*public_key, tampered_comment, file));

    // The same key id with another key's signature bytes.
    const std::string foreign_text = testing::sign_file(other, file, "timestamp:1", legacy);
    auto foreign = parse_signature(foreign_text);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(verify_file(*public_key, *foreign, file)) << "key ids differ";
    foreign->key_id = signature->key_id;
    EXPECT_FALSE(verify_file(*public_key, *foreign, file)) << "signature by another key";
  }

  const std::string text = testing::sign_file(key, file, "timestamp:1");
  auto signature = parse_signature(text);
  ASSERT_TRUE(signature);
  testing::write_file(file, std::string(100000, 'a') + "paylOad");
  EXPECT_FALSE(verify_file(*public_key, *signature, file)) << "tampered file";
}

TEST(MinisignTest, RefusesMalformedSignatures) {
  testing::TempDir dir;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto file = dir / "f";
  testing::write_file(file, "x");
  const std::string text = testing::sign_file(key, file, "t");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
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
  ASSERT_TRUE(parse_signature(text));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signature(c.text));
  }
}

}  // namespace
}  // namespace ombrix::update
