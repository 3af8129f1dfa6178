// The credential store against a real Secret Service (gnome-keyring in a private D-Bus session,
// started by run_with_keyring).
#include <libsecret/secret.h>


#include <gtest/gtest.h>

#include "credentials.hpp"
#include "platform/linux/libsecret_store.hpp"

namespace ombrix {
namespace {

// Writes an item the way another client would, bypassing our store (for the non-UTF-8 case).
void store_raw_bytes(const std::string& account, const std::string& bytes) {
  static const SecretSchema kSchema = {
      "test.raw", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                                &error, "service", "com.ombrix.desktop", "account",
                                                account.c_str(), nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);
}

int count_items(const std::string& account) {
  static const SecretSchema kSchema = {
      "test.count", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             "com.ombrix.desktop", "account", account.c_str(), nullptr);
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  if (error) g_error_free(error);
  return count;
}

TEST(SecretService, StoresReplacesReadsAndDeletesOneItemPerSpace) {
  auto store = platform::linux_impl::make_libsecret_store();
  const std::string space = "0123456789abcdef";

  auto absent = credentials::read_token(*store, space);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(credentials::store_token(*store, space, "jeton-un"));
  ASSERT_TRUE(credentials::store_token(*store, space, "jeton-deux"));
  EXPECT_EQ(count_items(space), 1);
  auto read = credentials::read_token(*store, space);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value_or(""), "jeton-deux");

  // Another space's item is separate.
  ASSERT_TRUE(credentials::store_token(*store, "fedcba9876543210", "autre"));
  EXPECT_EQ(credentials::read_token(*store, space)->value_or(""), "jeton-deux");

  auto deleted = credentials::delete_token(*store, space);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  auto deleted_again = credentials::delete_token(*store, space);
  ASSERT_TRUE(deleted_again);
  EXPECT_FALSE(*deleted_again) << "a missing item is reported as no-such-item";
  EXPECT_FALSE(credentials::read_token(*store, space)->has_value());
  EXPECT_EQ(credentials::read_token(*store, "fedcba9876543210")->value_or(""), "autre");
}

TEST(SecretService, TokenThatIsNotUtf8FailsEveryRead) {
  auto store = platform::linux_impl::make_libsecret_store();
  store_raw_bytes("aaaaaaaaaaaaaaaa", std::string("\xff\xfe jeton", 8));
  auto read = credentials::read_token(*store, "aaaaaaaaaaaaaaaa");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Trousseau système inaccessible : Data is not UTF-8 encoded");
}

TEST(SecretService, TokenForActiveSpaceNeedsSpaceAndToken) {
  auto store = platform::linux_impl::make_libsecret_store();
  config::Settings settings;
  EXPECT_EQ(credentials::token_for_active_space(*store, settings).error(), AppError::not_connected());
  settings.space_id = "bbbbbbbbbbbbbbbb";
  EXPECT_EQ(credentials::token_for_active_space(*store, settings).error(), AppError::not_connected());
  ASSERT_TRUE(credentials::store_token(*store, "bbbbbbbbbbbbbbbb", "jeton"));
  EXPECT_EQ(credentials::token_for_active_space(*store, settings).value_or(""), "jeton");
}

}  // namespace
}  // namespace ombrix
