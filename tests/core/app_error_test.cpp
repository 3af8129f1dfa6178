#include "app_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrix {
namespace {

struct SerialisedCase {
  AppError error;
  const char* json;
  const char* diagnostic;
};

TEST(AppError, SerialisesEveryKindWithCodeThenMessage) {
  const SerialisedCase cases[] = {
      {AppError::unauthorized(),
       R"({"code":"unauthorized","message":"Identifiants refusés. Le jeton a peut-être été révoqué."})",
       "Unauthorized"},
      {AppError::read_only(),
       R"({"code":"read_only","message":"Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation."})",
       "ReadOnly"},
      {AppError::not_found(), R"({"code":"not_found","message":"Introuvable."})", "NotFound"},
      {AppError::already_exists(), R"({"code":"already_exists","message":"La cible existe déjà."})",
       "AlreadyExists"},
      {AppError::missing_parent(),
       R"({"code":"missing_parent","message":"Dossier parent manquant."})", "MissingParent"},
      {AppError::locked(),
       R"({"code":"locked","message":"Le fichier est en cours d'analyse. Il sera repris dans un instant."})",
       "Locked"},
      {AppError::quota_exceeded(),
       R"({"code":"quota_exceeded","message":"Espace de stockage insuffisant."})", "QuotaExceeded"},
      {AppError::http(500), R"({"code":"http","message":"Le serveur a répondu 500."})",
       "Http(500)"},
      {AppError::network("délai dépassé"),
       R"({"code":"network","message":"Réseau indisponible : délai dépassé"})",
       R"(Network("délai dépassé"))"},
      {AppError::network(""), R"({"code":"network","message":"Réseau indisponible : "})",
       R"(Network(""))"},
      {AppError::protocol("x"), R"({"code":"protocol","message":"Réponse WebDAV illisible : x"})",
       R"(Protocol("x"))"},
      {AppError::not_connected(), R"({"code":"not_connected","message":"Aucun compte connecté."})",
       "NotConnected"},
      {AppError::keychain(""),
       R"({"code":"keychain","message":"Trousseau système inaccessible : "})", R"(Keychain(""))"},
      {AppError::state("disk I/O error"),
       R"({"code":"state","message":"Base d'état locale : disk I/O error"})",
       R"(State("disk I/O error"))"},
      {AppError::wrong_owner("Ce dossier \"x\""),
       R"({"code":"wrong_owner","message":"Ce dossier \"x\""})",
       R"(WrongOwner("Ce dossier \"x\""))"},
      {AppError::other(""), R"({"code":"other","message":""})", R"(Other(""))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(c.error.to_json().dump(), c.json);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(AppError, AnErrorAboutAPathNamesIt) {
  const struct {
    AppError error;
    const char* message;
  } cases[] = {
      {AppError::not_found().with_path("/Famille/x.txt"), "Introuvable : /Famille/x.txt"},
      {AppError::read_only().with_path("/Archives/a b.pdf"),
       "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation "
       ": /Archives/a b.pdf"},
      {AppError::already_exists().with_path("/F/d"), "La cible existe déjà : /F/d"},
      {AppError::http(500).with_path("/F/e"), "Le serveur a répondu 500 : /F/e"},
      {AppError::network("délai dépassé").with_path("/F/g"),
       "Réseau indisponible : délai dépassé (/F/g)"},
      {AppError::not_found().with_path(""), "Introuvable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    // The code stays that of the kind, and the path does not change what the error is.
    const AppError bare = AppError::of(c.error.kind(), c.error.text(), c.error.status());
    EXPECT_EQ(c.error.code(), bare.code());
    EXPECT_EQ(c.error, bare);
    EXPECT_EQ(c.error.to_json()["message"], c.message);
  }
}

TEST(AppError, CodesAreDistinctLowerCaseAndInTagOrder) {
  const char* expected[] = {"unauthorized",   "read_only",   "not_found",      "already_exists",
                            "missing_parent", "locked",      "quota_exceeded", "http",
                            "network",        "protocol",    "not_connected",  "keychain",
                            "state",          "wrong_owner", "other"};
  std::set<std::string> seen;
  for (int tag = 0; tag < kErrorKindCount; ++tag) {
    const auto code = std::string(kind_code(static_cast<ErrorKind>(tag)));
    EXPECT_EQ(code, expected[tag]);
    for (char ch : code) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << code;
    EXPECT_TRUE(seen.insert(code).second) << code;
  }
}

TEST(AppError, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return AppError::other("impair");
    return n / 2;
  };
  auto twice_half = [&](int n) -> Result<int> {
    auto value = half(n);
    OMBRIX_TRY(value);
    return *value * 2;
  };
  ASSERT_TRUE(twice_half(4));
  EXPECT_EQ(*twice_half(4), 4);
  auto failed = twice_half(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::other("impair"));
}

}  // namespace
}  // namespace ombrix
