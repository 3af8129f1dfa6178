// The credential store against each store the program offers: the Secret Service (a real
// gnome-keyring in a private D-Bus session, started by run_with_keyring) and the token files.
// The same cases run against both; the files' own guarantees (modes, atomic replacement, names,
// refusal of a file others may reach, leftovers of a crash) follow.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/credentials.hpp"
#include "platform/headless/file_secret_store.hpp"
#include "platform/linux/libsecret_store.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// A schema for reading and writing items directly through libsecret, as another client would.
// SECRET_SCHEMA_DONT_MATCH_NAME makes searches match on the service and account attributes alone,
// whatever schema stored the item. The entry with a null name ends the attribute list. The schema
// is static, so the returned pointer stays valid.
const SecretSchema* raw_schema() {
  static const SecretSchema kSchema = {"test.raw",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// One store under test, with two ways of looking behind it: writing an item the way another
// client would (for the non-UTF-8 case), and counting the items of an account.
struct StoreUnderTest {
  // The store handed to the credentials functions.
  std::unique_ptr<platform::SecretStore> store;
  // Writes the given bytes as the account's item, bypassing the store's own checks on what it
  // saves.
  std::function<void(const std::string& account, const std::string& bytes)> store_raw_bytes;
  // Counts the items kept for the account.
  std::function<int(const std::string& account)> count_items;
};

// The Secret Service store. Its helpers write to and search the default collection with the same
// service attribute the store uses, so they see the store's own items.
StoreUnderTest secret_service() {
  StoreUnderTest s;
  s.store = platform::linux_impl::make_libsecret_store();
  s.store_raw_bytes = [](const std::string& account, const std::string& bytes) {
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    // ASSERT inside a lambda returning void only returns from the lambda. The test is marked
    // failed and continues.
    ASSERT_TRUE(secret_password_store_binary_sync(
        raw_schema(), SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &error, "service",
        "com.ombrix.desktop", "account", account.c_str(), nullptr))
        << (error ? error->message : "");
    secret_value_unref(value);
  };
  s.count_items = [](const std::string& account) {
    GError* error = nullptr;
    GList* items =
        secret_password_search_sync(raw_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                    "com.ombrix.desktop", "account", account.c_str(), nullptr);
    // The search returns a null list when nothing matches or it fails, and g_list_length of a null
    // list is 0. A failed search therefore counts as zero items.
    const int count = static_cast<int>(g_list_length(items));
    // Each list element is a GObject, so it is unreferenced as the list is freed.
    g_list_free_full(items, g_object_unref);
    if (error) g_error_free(error);
    return count;
  };
  return s;
}

// The token-file store. Its helpers work on the files directly.
StoreUnderTest token_files(const fs::path& folder) {
  StoreUnderTest s;
  auto files = std::make_unique<platform::headless::FileSecretStore>(folder);
  // The raw pointer is taken before the unique_ptr is moved into s.store. Moving a unique_ptr does
  // not move the object, so the pointer stays valid for as long as s.store owns it.
  s.store_raw_bytes = [folder, raw = files.get()](const std::string& account,
                                                  const std::string& bytes) {
    fs::create_directories(folder);
    testing::write_file(raw->file_for(account), bytes);
    // Mode 0600 is set so the file passes the store's mode checks, leaving only its content under
    // test.
    fs::permissions(raw->file_for(account), fs::perms::owner_read | fs::perms::owner_write);
  };
  // Every file that names the account, temporary ones included: a replacement leaves one.
  s.count_items = [folder](const std::string& account) {
    int count = 0;
    std::error_code ec;
    // With ec, a folder that does not exist yet ends the loop at once and gives 0, without
    // throwing. Matching is by substring, so another account's file with a different 16-character
    // id is not counted.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().find(account) != std::string::npos) ++count;
    }
    return count;
  };
  s.store = std::move(files);
  return s;
}

class CredentialStore : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam();
    // "file" puts the token folder inside the fixture's own temporary folder. Any other parameter
    // uses the Secret Service. dir_ is declared before under_test_, so it is destroyed after the
    // store.
    under_test_ =
        kind == std::string("file") ? token_files(dir_ / "config/tokens") : secret_service();
  }
  platform::SecretStore& store() { return *under_test_.store; }

  testing::TempDir dir_;
  StoreUnderTest under_test_;
};

TEST_P(CredentialStore, StoresReplacesReadsAndDeletesOneItemPerSpace) {
  const std::string space = "0123456789abcdef";

  auto absent = credentials::read_token(store(), space);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(credentials::store_token(store(), space, "jeton-un"));
  ASSERT_TRUE(credentials::store_token(store(), space, "jeton-deux"));
  // Storing twice must replace the item rather than add one. For the files, the count includes
  // temporary files, so it also proves that none is left.
  EXPECT_EQ(under_test_.count_items(space), 1);
  auto read = credentials::read_token(store(), space);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value_or(""), "jeton-deux");

  // Another space's item is separate.
  ASSERT_TRUE(credentials::store_token(store(), "fedcba9876543210", "autre"));
  // Storing a second space must not disturb the first space's item.
  EXPECT_EQ(credentials::read_token(store(), space)->value_or(""), "jeton-deux");

  auto deleted = credentials::delete_token(store(), space);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The first delete reports true because the item existed. The second, at 639, reports false
  // rather than an error.
  EXPECT_TRUE(*deleted);
  auto deleted_again = credentials::delete_token(store(), space);
  ASSERT_TRUE(deleted_again);
  EXPECT_FALSE(*deleted_again) << "a missing item is reported as no-such-item";
  EXPECT_FALSE(credentials::read_token(store(), space)->has_value());
  // Deleting one space left the other space's token in place.
  EXPECT_EQ(credentials::read_token(store(), "fedcba9876543210")->value_or(""), "autre");
}

TEST_P(CredentialStore, TokenThatIsNotUtf8FailsEveryRead) {
  // The explicit length of 8 covers the two bytes 0xFF and 0xFE plus " jeton". A 0xFF byte can
  // never appear in valid UTF-8.
  under_test_.store_raw_bytes("aaaaaaaaaaaaaaaa", std::string("\xff\xfe jeton", 8));
  auto read = credentials::read_token(store(), "aaaaaaaaaaaaaaaa");
  ASSERT_FALSE(read);
  // Both stores must fail the read with the same keychain error and the same text.
  EXPECT_EQ(read.error(), AppError::keychain("Data is not UTF-8 encoded"));
}

// Both space_id and a stored token are needed. Each missing one gives not_connected, and only when
// both are present is the token returned.
TEST_P(CredentialStore, TokenForActiveSpaceNeedsSpaceAndToken) {
  config::Settings settings;
  EXPECT_EQ(credentials::token_for_active_space(store(), settings).error(),
            AppError::not_connected());
  settings.space_id = "bbbbbbbbbbbbbbbb";
  EXPECT_EQ(credentials::token_for_active_space(store(), settings).error(),
            AppError::not_connected());
  ASSERT_TRUE(credentials::store_token(store(), "bbbbbbbbbbbbbbbb", "jeton"));
  EXPECT_EQ(credentials::token_for_active_space(store(), settings).value_or(""), "jeton");
}

// The parameter strings become the test-name suffixes.
INSTANTIATE_TEST_SUITE_P(Stores, CredentialStore, ::testing::Values("secret_service", "file"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// lstat reports a link's own mode rather than its target's. Masking with 07777 keeps the
// permission and special bits and drops the file-type bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(TokenFiles, FolderIsPrivateAndEachFileIsReadableByItsOwnerOnly) {
  testing::TempDir dir;
  // A folder someone made too open is closed before any token goes in.
  fs::create_directories(dir / "tokens");
  // perms::all is 0777, so the folder starts open to everyone.
  fs::permissions(dir / "tokens", fs::perms::all);
  platform::headless::FileSecretStore store(dir / "tokens");
  ASSERT_TRUE(store.save("0123456789abcdef", "jeton-un"));
  ASSERT_TRUE(store.save("0123456789abcdef", "jeton-deux"));
  // The store must have tightened the folder to 0700, and the token file must be 0600.
  EXPECT_EQ(mode_of(dir / "tokens"), 0700u);
  EXPECT_EQ(mode_of(store.file_for("0123456789abcdef")), 0600u);
  EXPECT_EQ(testing::read_file(store.file_for("0123456789abcdef")), "jeton-deux");
  // The replacement went through a temporary file that is gone.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "tokens")) {
    SCOPED_TRACE(entry.path().string());
    ++files;
  }
  // Exactly one file remains after two saves.
  EXPECT_EQ(files, 1);
}

TEST(TokenFiles, RefusesNamesThatLeaveTheFolderAndLinksInPlaceOfAFile) {
  testing::TempDir dir;
  platform::headless::FileSecretStore store(dir / "tokens");
  // Each name is rejected: a ".." that climbs out, an empty name, a leading dot, and a slash.
  for (const std::string account : {"../escape", "", ".hidden", "a/b"}) {
    SCOPED_TRACE(account);
    auto saved = store.save(account, "jeton");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::Keychain);
    EXPECT_FALSE(store.find(account));
  }
  // The file name is the account plus ".token", so "../escape" would have landed in the parent
  // folder as escape.token.
  EXPECT_FALSE(fs::exists(dir / "escape.token"));

  // A link where a token file should be is not followed.
  testing::write_file(dir / "elsewhere", "secret d'un autre");
  fs::create_directories(dir / "tokens");
  // The link sits exactly where file_for would put the account's file. find must fail instead of
  // reading the target.
  fs::create_symlink(dir / "elsewhere", store.file_for("0123456789abcdef"));
  auto read = store.find("0123456789abcdef");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
}

// The user id of "nobody", the other user of these tests.
uid_t other_user() {
  // If "nobody" has no entry, a fixed id is used.
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}

TEST(TokenFiles, AFileOthersMayReachIsRefusedWithHowToFixItAndNeverRead) {
  testing::TempDir dir;
  platform::headless::FileSecretStore store(dir / "tokens");
  const std::string account = "0123456789abcdef";
  const fs::path file = store.file_for(account);
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* said;  // a piece of the message: what is wrong and how to fix it
  };
  // The mode is set explicitly after writing, so the umask has no say in the case.
  const auto token_with_mode = [&](fs::perms mode) {
    testing::write_file(file, "jeton-lea");
    fs::permissions(file, mode);
  };
  // The exact command expected in the detail of the mode cases.
  const std::string fix = "Corrigez avec : chmod 600 " + file.string();
  const Case cases[] = {
      {"readable by all", [&] { token_with_mode(fs::perms(0644)); }, "(mode 0644)"},
      {"readable by the group", [&] { token_with_mode(fs::perms(0640)); }, "(mode 0640)"},
      {"writable by others", [&] { token_with_mode(fs::perms(0602)); }, "(mode 0602)"},
      {"another user's",
       [&] {
         token_with_mode(fs::perms(0600));
         // Changing the owner needs privilege. An ASSERT failure here ends only this lambda.
         ASSERT_EQ(::chown(file.c_str(), other_user(), static_cast<gid_t>(-1)), 0);
       },
       "appartient à un autre utilisateur"},
      {"a folder", [&] { fs::create_directory(file); }, "n'est pas un fichier ordinaire"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "n'est pas un fichier ordinaire"},
      {"a link to a private file",
       [&] {
         testing::write_file(dir / "ailleurs", "jeton-lea");
         fs::permissions(dir / "ailleurs", fs::perms(0600));
         fs::create_symlink(dir / "ailleurs", file);
       },
       "est un lien symbolique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left (a file, folder, pipe or link) without
    // following a link. create_directories then makes sure the folder exists.
    fs::remove_all(file);
    fs::create_directories(dir / "tokens");
    c.make();
    auto read = store.find(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
    // The store's own words, with the fix, are the detail under the sentence.
    EXPECT_NE(read.error().detail().find(file.string()), std::string::npos)
        << read.error().detail();
    EXPECT_NE(read.error().detail().find(c.said), std::string::npos) << read.error().detail();
    // The detail must also say that the file is not used.
    EXPECT_NE(read.error().detail().find("il n'est pas utilisé"), std::string::npos);
    // The sentence says the same in French, without the store's English prefix.
    EXPECT_NE(read.error().message().find(c.said), std::string::npos) << read.error().message();
    EXPECT_EQ(read.error().message().find("Platform secure storage"), std::string::npos)
        << read.error().message();
    // For the mode cases only, a chmod to 600 makes the same file readable. This shows the refusal
    // depended on the mode alone.
    if (std::string(c.said).rfind("(mode", 0) == 0) {
      EXPECT_NE(read.error().detail().find(fix), std::string::npos) << read.error().detail();
      // Fixed as told, the token is read.
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
      auto fixed = store.find(account);
      ASSERT_TRUE(fixed) << fixed.error().message();
      EXPECT_EQ(*fixed, std::optional<std::string>("jeton-lea"));
    }
  }
}

// A token folder the system will not let this user write or read: the sentence says so in
// French and names the folder; the errno and the system's words are only in the detail.
TEST(TokenFiles, AFolderTheUserMayNotUseIsToldInFrenchWithTheSystemsWordsInTheDetail) {
  testing::TempDir dir;
  const fs::path folder = dir / "tokens";
  platform::headless::FileSecretStore store(folder);
  const std::string account = "0123456789abcdef";
  struct Case {
    const char* name;
    // With 0500 the folder cannot be written, so save cannot create files. With 0200 it cannot be
    // searched, so find cannot reach the file inside.
    fs::perms mode;  // of the token folder during the call
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"saving into a folder that cannot be written", fs::perms(0500),
       [&] { return store.save(account, "jeton"); }},
      {"reading from a folder that cannot be searched", fs::perms(0200),
       [&] {
         auto read = store.find(account);
         // find's result is turned into a Status so both cases share one set of checks.
         return read ? Status(ok()) : Status(read.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first saves with the folder still at its usable mode, so a token is there to be
    // protected or read.
    ASSERT_TRUE(store.save(account, "jeton-lea"));
    fs::permissions(folder, c.mode);
    std::optional<Status> done;
    {
      // The call runs inside an AsOrdinaryUser scope. The test stops if checked() is false, as its
      // message says permissions cannot be checked there.
      testing::AsOrdinaryUser user;
      ASSERT_TRUE(user.checked()) << "permissions cannot be checked here";
      done = c.call();
    }
    // Restored to 0700 before the assertions, so a failing ASSERT still leaves the folder usable
    // for the next case and for TempDir's cleanup.
    fs::permissions(folder, fs::perms(0700));
    ASSERT_FALSE(*done) << "the store used a folder it may not";
    const AppError& error = done->error();
    EXPECT_EQ(error.kind(), ErrorKind::Keychain);
    EXPECT_EQ(error.message(),
              "Accès refusé aux jetons de connexion de cet ordinateur : vérifiez les droits du "
              "dossier « " +
                  folder.string() + " », puis réessayez.");
    EXPECT_NE(error.detail().find("EACCES (Permission denied)"), std::string::npos)
        << error.detail();
    EXPECT_NE(error.detail().find(folder.string()), std::string::npos) << error.detail();
    // The failed call left the earlier token as it was.
    EXPECT_EQ(testing::read_file(store.file_for(account)), "jeton-lea");
  }
}

// As these names show, a leftover has a leading dot, the account, ".token." and a six-character
// suffix. Names without the dot, with another shape or with the five-character "court" are kept.
TEST(TokenFiles, TemporaryCopiesLeftByACrashAreRemovedAndNothingElse) {
  testing::TempDir dir;
  platform::headless::FileSecretStore store(dir / "tokens");
  ASSERT_TRUE(store.save("0123456789abcdef", "jeton-lea"));
  const std::vector<std::string> leftovers = {".0123456789abcdef.token.Ab3xZ9",
                                              ".fedcba9876543210.token.000000"};
  const std::vector<std::string> kept = {"0123456789abcdef.token", ".autre", "notes.token.Ab3xZ9",
                                         ".0123456789abcdef.token.court"};
  for (const auto& name : leftovers) testing::write_file(dir / "tokens" / name, "jeton-coupé");
  // "0123456789abcdef.token" already exists from the save, so it is not overwritten. Its content
  // is checked at the end.
  for (const auto& name : kept)
    if (!fs::exists(dir / "tokens" / name)) testing::write_file(dir / "tokens" / name, "x");

  auto removed = store.remove_leftovers();
  std::vector<std::string> removed_names;
  for (const auto& path : removed) removed_names.push_back(path.filename().string());
  // Sorted because the removal order is not fixed. The expected list is already in order, as '0'
  // sorts before 'f'.
  std::sort(removed_names.begin(), removed_names.end());
  EXPECT_EQ(removed_names, leftovers);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / "tokens" / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / "tokens" / name)) << name;
  // value() throws if find failed, so the saved token must survive the cleanup both present and
  // unchanged.
  EXPECT_EQ(store.find("0123456789abcdef").value(), std::optional<std::string>("jeton-lea"));
}

}  // namespace
}  // namespace ombrix
