/*
 * Tests for AppError and Result, mostly as tables of cases checked in a loop under SCOPED_TRACE.
 * Each error kind must serialise to a JSON object whose keys come in the order code, message,
 * detail. A path or extra detail may change the French sentence or the detail, but never what
 * makes two errors equal. Failed system calls on local files take their kind from the errno. The
 * kind codes must be distinct, lower case and follow the enum's tag order. OMBRIX_TRY must pass an
 * error out of a function returning Result.
 */
#include "base/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace ombrix {
namespace {

// One row of the serialisation table: the error, its exact expected compact JSON, and the
// diagnostic string, which also serves as the trace label.
struct SerialisedCase {
  AppError error;
  const char* json;
  const char* diagnostic;
};

// The JSON literals are compared byte for byte with dump(), so key order and escaping matter. Some
// kinds put their text in the detail (network, state), others in the message (protocol,
// wrong_owner, other). An empty text, as with network("") and keychain(""), gives a null detail
// rather than "".
TEST(AppError, SerialisesEveryKindWithCodeThenMessage) {
  const SerialisedCase cases[] = {
      {AppError::unauthorized(),
       R"({"code":"unauthorized","message":"Identifiants refusés. Le jeton a peut-être été révoqué.","detail":null})",
       "Unauthorized"},
      {AppError::read_only(),
       R"({"code":"read_only","message":"Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette organisation.","detail":null})",
       "ReadOnly"},
      {AppError::not_found(), R"({"code":"not_found","message":"Introuvable.","detail":null})",
       "NotFound"},
      {AppError::already_exists(),
       R"({"code":"already_exists","message":"La cible existe déjà.","detail":null})",
       "AlreadyExists"},
      {AppError::missing_parent(),
       R"({"code":"missing_parent","message":"Dossier parent manquant.","detail":null})",
       "MissingParent"},
      {AppError::locked(),
       R"({"code":"locked","message":"Le fichier est en cours d'analyse. Il sera repris dans un instant.","detail":null})",
       "Locked"},
      {AppError::quota_exceeded(),
       R"({"code":"quota_exceeded","message":"Espace de stockage insuffisant.","detail":null})",
       "QuotaExceeded"},
      {AppError::http(500),
       R"({"code":"http","message":"Le coffre a rencontré une erreur (500) : réessayez dans quelques minutes.","detail":"HTTP 500"})",
       "Http(500)"},
      {AppError::network("délai dépassé"),
       R"({"code":"network","message":"Le coffre est injoignable : vérifiez la connexion.","detail":"délai dépassé"})",
       R"(Network("délai dépassé"))"},
      {AppError::network(""),
       R"({"code":"network","message":"Le coffre est injoignable : vérifiez la connexion.","detail":null})",
       R"(Network(""))"},
      {AppError::protocol("x"),
       R"({"code":"protocol","message":"Réponse WebDAV illisible : x","detail":null})",
       R"(Protocol("x"))"},
      {AppError::not_connected(),
       R"({"code":"not_connected","message":"Aucun compte connecté.","detail":null})",
       "NotConnected"},
      {AppError::keychain(""),
       R"({"code":"keychain","message":"Trousseau système inaccessible : vérifiez que le trousseau de votre session est ouvert, puis réessayez.","detail":null})",
       R"(Keychain(""))"},
      {AppError::state("disk I/O error"),
       R"({"code":"state","message":"La base d'état locale est inutilisable : redémarrez Ombrix ; rien n'est perdu dans vos fichiers.","detail":"disk I/O error"})",
       R"(State("disk I/O error"))"},
      {AppError::wrong_owner("Ce dossier \"x\""),
       R"({"code":"wrong_owner","message":"Ce dossier \"x\"","detail":null})",
       R"(WrongOwner("Ce dossier \"x\""))"},
      {AppError::other(""), R"({"code":"other","message":"","detail":null})", R"(Other(""))"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the row's diagnostic so a failing kind can be told apart in the
    // loop.
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(c.error.to_json().dump(), c.json);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

// with_path drops the sentence's final full stop and appends " : path", so "Introuvable." becomes
// "Introuvable : /Famille/x.txt". Protocol messages, which end with server text, take the path in
// parentheses instead. An empty path leaves the sentence as it was.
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
      {AppError::http(413).with_path("/F/Film.mkv"),
       "Fichier trop volumineux pour le coffre (413) : /F/Film.mkv"},
      {AppError::network("délai dépassé").with_path("/F/g"),
       "Le coffre est injoignable : vérifiez la connexion : /F/g"},
      {AppError::protocol("x").with_path("/F/h"), "Réponse WebDAV illisible : x (/F/h)"},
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

// What the user reads is one French sentence; the library's or the server's own words are the
// detail, never the sentence.
TEST(AppError, SentenceForTheUserDetailForTheRest) {
  // The HTTP status picks the sentence: 413, 414 and 429 have their own, 400 gets the generic
  // refusal, 502 shares the server-error sentence of 500, and 302 is unexpected. On http,
  // with_detail replaces the "HTTP 413" detail. On network, it joins the library's text with " —
  // ". An other error's text is the message, with an empty detail.
  const struct {
    AppError error;
    const char* message;
    const char* detail;
  } cases[] = {
      {AppError::http(413), "Fichier trop volumineux pour le coffre (413).", "HTTP 413"},
      {AppError::http(414), "Chemin trop long pour le coffre (414) : raccourcissez le nom.",
       "HTTP 414"},
      {AppError::http(429),
       "Le coffre demande de ralentir (429) : nouvel essai à la prochaine passe.", "HTTP 429"},
      {AppError::http(400), "Le coffre a refusé la demande (400).", "HTTP 400"},
      {AppError::http(502),
       "Le coffre a rencontré une erreur (502) : réessayez dans quelques minutes.", "HTTP 502"},
      {AppError::http(302), "Réponse inattendue du coffre (302).", "HTTP 302"},
      // With the request that got the answer, the detail is that request and the status line.
      {AppError::http(413).with_detail("PUT http://h/F/Film.mkv → 413 Payload Too Large"),
       "Fichier trop volumineux pour le coffre (413).",
       "PUT http://h/F/Film.mkv → 413 Payload Too Large"},
      {AppError::network("Failed to connect to 127.0.0.1 port 9: Couldn't connect to server")
           .with_detail("PROPFIND http://127.0.0.1:9/F/"),
       "Le coffre est injoignable : vérifiez la connexion.",
       "Failed to connect to 127.0.0.1 port 9: Couldn't connect to server — PROPFIND "
       "http://127.0.0.1:9/F/"},
      {AppError::keychain("Cannot autolaunch D-Bus without X11 $DISPLAY"),
       "Trousseau système inaccessible : vérifiez que le trousseau de votre session est ouvert, "
       "puis réessayez.",
       "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {AppError::state("database is locked"),
       "La base d'état locale est inutilisable : redémarrez Ombrix ; rien n'est perdu dans vos "
       "fichiers.",
       "database is locked"},
      {AppError::not_found().with_detail("GET http://h/F/x → 404 Not Found"), "Introuvable.",
       "GET http://h/F/x → 404 Not Found"},
      {AppError::other("écriture de /x : refusé"), "écriture de /x : refusé", ""},
      // Another server than the coffre out of reach: its own sentence, the same detail.
      {AppError::network("Couldn't connect to server")
           .with_message("Le serveur des mises à jour est injoignable : vérifiez la connexion."),
       "Le serveur des mises à jour est injoignable : vérifiez la connexion.",
       "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.detail(), c.detail);
    const auto json = c.error.to_json();
    EXPECT_EQ(json["message"], c.message);
    // An empty expected detail means the JSON must carry null there, not an empty string.
    if (*c.detail == '\0') {
      EXPECT_TRUE(json["detail"].is_null());
    } else {
      EXPECT_EQ(json["detail"], c.detail);
    }
    // The detail is context: the error stays the same error.
    EXPECT_EQ(c.error, AppError::of(c.error.kind(), c.error.text(), c.error.status()));
  }
}

// A failed system call on a local file: the errno picks the kind, the sentence names the file and
// what to do in French, and the system's own words, the errno's name, the operation and the full
// path are the detail only.
TEST(AppError, LocalErrorsTakeTheirKindFromTheErrno) {
  // Each row fixes the errno, the operation and everything the user and the log see. The detail
  // reads "NAME (system text) — verb path", with Remove shown as unlink and Flush as fsync. The
  // sentence names only the file's base name in guillemets. ELOOP has no kind of its own and falls
  // to Other with a generic local sentence.
  const struct {
    int error;
    LocalOp op;
    ErrorKind kind;
    const char* code;
    const char* message;
    const char* detail;
  } cases[] = {
      {ENOSPC, LocalOp::Write, ErrorKind::DiskFull, "disk_full",
       "Disque plein : impossible d'écrire « Film.mkv ». Libérez de la place puis réessayez.",
       "ENOSPC (No space left on device) — write /home/u/Ombrix/Film.mkv"},
      {EDQUOT, LocalOp::Write, ErrorKind::DiskFull, "disk_full",
       "Disque plein : impossible d'écrire « Film.mkv ». Libérez de la place puis réessayez.",
       "EDQUOT (Disk quota exceeded) — write /home/u/Ombrix/Film.mkv"},
      {EACCES, LocalOp::Rename, ErrorKind::PermissionDenied, "permission_denied",
       "Accès refusé : impossible de mettre en place « Film.mkv ». Vérifiez les droits sur ce "
       "fichier et son dossier.",
       "EACCES (Permission denied) — rename /home/u/Ombrix/Film.mkv"},
      {EPERM, LocalOp::Remove, ErrorKind::PermissionDenied, "permission_denied",
       "Accès refusé : impossible de supprimer « Film.mkv ». Vérifiez les droits sur ce fichier et "
       "son dossier.",
       "EPERM (Operation not permitted) — unlink /home/u/Ombrix/Film.mkv"},
      {EIO, LocalOp::Flush, ErrorKind::IoError, "io_error",
       "Erreur du disque : impossible d'enregistrer sur le disque « Film.mkv ». Vérifiez le disque "
       "puis réessayez.",
       "EIO (Input/output error) — fsync /home/u/Ombrix/Film.mkv"},
      {ENAMETOOLONG, LocalOp::Create, ErrorKind::NameTooLong, "name_too_long",
       "Nom trop long pour le disque : impossible de créer « Film.mkv ». Raccourcissez le nom.",
       "ENAMETOOLONG (File name too long) — create /home/u/Ombrix/Film.mkv"},
      {ENOENT, LocalOp::Read, ErrorKind::LocalNotFound, "local_not_found",
       "Fichier local introuvable : impossible de lire « Film.mkv ».",
       "ENOENT (No such file or directory) — read /home/u/Ombrix/Film.mkv"},
      {ELOOP, LocalOp::Write, ErrorKind::Other, "other",
       "Erreur locale : impossible d'écrire « Film.mkv ».",
       "ELOOP (Too many levels of symbolic links) — write /home/u/Ombrix/Film.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const AppError error = AppError::local(c.error, c.op, "/home/u/Ombrix/Film.mkv");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.detail(), c.detail);
    EXPECT_EQ(error.error_number(), c.error);
    EXPECT_EQ(error.local_path(), "/home/u/Ombrix/Film.mkv");
    // Only the five errno-derived kinds count as local; an Other error stays non-local even though
    // local() built it.
    EXPECT_EQ(is_local_kind(error.kind()), c.kind != ErrorKind::Other);
    // The page gets the same sentence and detail; a drive path given for the list does not
    // repeat in the sentence, which names the file already.
    const nlohmann::ordered_json json = error.with_path("/Films/Film.mkv").to_json();
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["message"], c.message);
    EXPECT_EQ(json["detail"], c.detail);
  }
  // A part file is told by the name of the file it is for; more context joins the detail.
  const AppError part =
      AppError::local(ENOSPC, LocalOp::Write, "/h/Film.mkv.ombrix-part", "Film.mkv")
          .with_detail("GET /F/Film.mkv");
  EXPECT_EQ(part.message(),
            "Disque plein : impossible d'écrire « Film.mkv ». Libérez de la place puis réessayez.");
  EXPECT_EQ(part.detail(),
            "ENOSPC (No space left on device) — write /h/Film.mkv.ombrix-part — GET /F/Film.mkv");
  // The same errno on another file, or another errno, is another error.
  EXPECT_EQ(AppError::local(EIO, LocalOp::Read, "/a"), AppError::local(EIO, LocalOp::Read, "/a"));
  EXPECT_NE(AppError::local(EIO, LocalOp::Read, "/a"), AppError::local(EIO, LocalOp::Read, "/b"));
  EXPECT_NE(AppError::local(ENOSPC, LocalOp::Write, "/a"),
            AppError::local(EDQUOT, LocalOp::Write, "/a"));
}

// Tags 0 up to kErrorKindCount - 1 are cast to ErrorKind, so expected must list exactly one code
// per tag, in enum order.
TEST(AppError, CodesAreDistinctLowerCaseAndInTagOrder) {
  const char* expected[] = {
      "unauthorized",  "read_only",         "not_found", "already_exists", "missing_parent",
      "locked",        "quota_exceeded",    "http",      "network",        "protocol",
      "not_connected", "keychain",          "state",     "wrong_owner",    "other",
      "disk_full",     "permission_denied", "io_error",  "name_too_long",  "local_not_found"};
  std::set<std::string> seen;
  for (int tag = 0; tag < kErrorKindCount; ++tag) {
    const auto code = std::string(kind_code(static_cast<ErrorKind>(tag)));
    EXPECT_EQ(code, expected[tag]);
    // The check covers only ASCII capitals, which is all the codes use.
    for (char ch : code) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << code;
    // insert reports false for a code already seen, so any duplicate fails here.
    EXPECT_TRUE(seen.insert(code).second) << code;
  }
}

TEST(AppError, ResultCarriesValueOrError) {
  // Result<int> converts implicitly from both an AppError and an int. Its bool test is true only
  // when it holds a value.
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return AppError::other("impair");
    return n / 2;
  };
  auto twice_half = [&](int n) -> Result<int> {
    auto value = half(n);
    // When value holds an error, OMBRIX_TRY returns it from twice_half at once. For 3, half fails,
    // so *value * 2 never runs. For 4, half gives 2 and the lambda returns 4.
    OMBRIX_TRY(value);
    return *value * 2;
  };
  ASSERT_TRUE(twice_half(4));
  EXPECT_EQ(*twice_half(4), 4);
  auto failed = twice_half(3);
  ASSERT_FALSE(failed);
  // The error that comes out equals a fresh other("impair"), so it passes through with its kind
  // and text unchanged.
  EXPECT_EQ(failed.error(), AppError::other("impair"));
}

}  // namespace
}  // namespace ombrix
