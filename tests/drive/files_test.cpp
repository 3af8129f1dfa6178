// The file commands against the development vault: previews (text, image, PDF, size limit,
// unsupported types), local copies from the mirrored folder, open, download without
// overwriting, upload, rename, delete and folder creation.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/local_files.hpp"
#include "drive/drive_fixture.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using commands::Json;
namespace fs = std::filesystem;
namespace vt = testing;

// Cache subfolder where the tests below expect preview_file and open_file to put fetched copies;
// it assumes platform::cache_dir() yields a folder, since the result is dereferenced directly.
fs::path preview_folder() { return *platform::cache_dir() / "apercu"; }

// Concatenates `times` copies after one reservation; repeat("é", 3) gives 6 bytes but 3
// characters, because é takes two bytes in UTF-8, which is what the character limits below rely
// on.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A file of `bytes` bytes in the served tree without writing them (a sparse file).
void put_sparse_remote_file(const std::string& drive_path, std::uint64_t bytes) {
  // The vault helper creates the empty file first, so the resize only changes its length on disk
  // and never transfers the bytes.
  vt::put_remote_file(drive_path, "");
  // substr(1) drops the leading slash: joining an absolute path with filesystem's operator/ would
  // replace dav_root instead of going below it.
  fs::resize_file(vt::vault().dav_root / drive_path.substr(1), bytes);
}

// Each test runs in a remote folder named after itself: SetUp creates it, and TearDown removes it
// even when expectations failed, so cases never see each other's files.
class DriveFiles : public ::testing::Test {
 protected:
  // Each test works in its own folder of the writable zone.
  void SetUp() override {
    // For example, the download test works in "/Famille/DownloadsNeverOverwrite".
    folder_ =
        "/Famille/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    vt::make_remote_folder(folder_);
  }
  void TearDown() override { vt::remove_remote(folder_); }

  // Drive path of `name` inside this test's folder, e.g. remote("a.txt") is folder_ + "/a.txt".
  std::string remote(const std::string& name) const { return folder_ + "/" + name; }

  std::string folder_;
};

// 40,000 é are 80,000 bytes but exactly 40,000 characters, so they are not truncated; one more "x"
// makes 40,001 and the text is cut back to 40,000 with truncated set. Latin-1 bytes are not UTF-8
// and give unsupported, and an empty file is an empty, untruncated text.
TEST_F(DriveFiles, TextPreviewsCutAt40000Characters) {
  const std::string e = "é";
  const struct {
    const char* name;
    std::string bytes;
    Json expected;
  } cases[] = {
      {"juste.txt",
       repeat(e, 40000),
       {{"kind", "text"}, {"text", repeat(e, 40000)}, {"truncated", false}}},
      {"long.md",
       repeat(e, 40000) + "x",
       {{"kind", "text"}, {"text", repeat(e, 40000)}, {"truncated", true}}},
      {"latin1.txt", "caf\xE9 cr\xE8me", {{"kind", "unsupported"}}},
      {"vide.csv", "", {{"kind", "text"}, {"text", ""}, {"truncated", false}}},
  };
  // One connected application serves every case, so the cache folder is shared across them.
  auto app = vt::connected_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::put_remote_file(remote(c.name), c.bytes);
    const Json preview = vt::answered(app->call("preview_file", {{"path", remote(c.name)}}));
    EXPECT_EQ(preview.dump(), c.expected.dump());
    // The cache copy holds every byte the server sent, not only the text the preview cut.
    EXPECT_EQ(vt::read_file(preview_folder() / c.name), c.bytes) << "fetched into the cache";
  }
}

// Extensions match regardless of case (".JPG"), and the answer gives the cached path plus the
// media kind instead of any content.
TEST_F(DriveFiles, ImagesAndPdfsAreReadyInTheAssetScope) {
  const struct {
    const char* name;
    const char* media;
  } cases[] = {{"photo.JPG", "image"}, {"dessin.svg", "image"}, {"facture.pdf", "pdf"}};
  auto app = vt::connected_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::put_remote_file(remote(c.name), std::string("contenu de ") + c.name);
    const Json preview = vt::answered(app->call("preview_file", {{"path", remote(c.name)}}));
    const fs::path local = preview_folder() / c.name;
    EXPECT_EQ(preview.dump(),
              Json({{"kind", "ready"}, {"path", local.string()}, {"media", c.media}}).dump());
    EXPECT_EQ(vt::read_file(local), std::string("contenu de ") + c.name);
    // The cached file has to be inside the application's asset scope once the preview answers.
    EXPECT_TRUE(app->asset_scope().is_allowed(local));
  }
}

// Sparse files let the limit be tested at full size without writing it: exactly kPreviewMaxBytes
// is fetched, while one byte more is refused.
TEST_F(DriveFiles, TwentyFiveMebibytesAreFetchedOneByteMoreIsTooLarge) {
  auto app = vt::connected_app();
  put_sparse_remote_file(remote("limite.pdf"), commands::kPreviewMaxBytes);
  const Json fetched = vt::answered(app->call("preview_file", {{"path", remote("limite.pdf")}}));
  EXPECT_EQ(fetched["kind"], "ready");
  EXPECT_EQ(fs::file_size(preview_folder() / "limite.pdf"), commands::kPreviewMaxBytes);

  put_sparse_remote_file(remote("trop.pdf"), commands::kPreviewMaxBytes + 1);
  const Json refused = vt::answered(app->call("preview_file", {{"path", remote("trop.pdf")}}));
  EXPECT_EQ(refused.dump(),
            Json({{"kind", "tooLarge"}, {"bytes", commands::kPreviewMaxBytes + 1}}).dump());
  // The refusal comes before any download, since no partial file is left in the cache.
  EXPECT_FALSE(fs::exists(preview_folder() / "trop.pdf")) << "nothing fetched";
}

// The application has no connection, so any answer that is not not_connected proves no request was
// made. A double extension ending in ".gz", a name without extension, an empty name after the
// slash, ".." and ".MKV" all give unsupported.
TEST_F(DriveFiles, UnsupportedTypesAnswerWithoutAnyRequest) {
  // No connection at all: any request would fail with not_connected.
  vt::AppFixture app(vt::vault_settings());
  for (const char* path : {"/Famille/archive.tar.gz", "/Famille/sans-extension", "/Famille/",
                           "/Famille/..", "/Famille/film.MKV"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(vt::answered(app.call("preview_file", {{"path", path}})).dump(),
              R"({"kind":"unsupported"})");
  }
  // A supported type does try the drive, which shows the answers above were decided from the name
  // alone.
  EXPECT_EQ(vt::code_of(app.call("preview_file", {{"path", "/Famille/photo.JPG"}})),
            "not_connected");
}

// "s/a/b.txt" is a trap: stripping "/Famille" from "/Familles/a/b.txt" as a bare prefix would
// leave "s/a/b.txt", which exists, and normalizing "/Famille/s/../a/b.txt" would reach "a/b.txt".
TEST_F(DriveFiles, MirroredCopiesAreUsedOnlyBelowTheZone) {
  vt::TempDir root;
  vt::write_file(root / "a/b.txt", "copie locale");
  vt::write_file(root / "s/a/b.txt", "pas dans la zone");
  // 170,000 "x" followed by a byte that is invalid in UTF-8.
  vt::write_file(root / "grand.log", repeat("x", 170000) + "\xFF");
  auto settings = vt::vault_settings();
  settings.sync_root = root.path();
  settings.sync_zone = "/Famille";
  // Not connected: a local copy is the only way to answer.
  vt::AppFixture app(settings);
  EXPECT_EQ(vt::answered(app.call("preview_file", {{"path", "/Famille/a/b.txt"}})).dump(),
            R"({"kind":"text","text":"copie locale","truncated":false})");
  // A sibling folder whose name starts with the zone's, and "..", never use the mirror.
  EXPECT_EQ(vt::code_of(app.call("preview_file", {{"path", "/Familles/a/b.txt"}})),
            "not_connected");
  EXPECT_EQ(vt::code_of(app.call("preview_file", {{"path", "/Famille/s/../a/b.txt"}})),
            "not_connected");
  // A big local text is read only as far as 40,000 characters reach (its bad last byte unseen).
  const Json big = vt::answered(app.call("preview_file", {{"path", "/Famille/grand.log"}}));
  EXPECT_EQ(big["text"], repeat("x", 40000));
  EXPECT_EQ(big["truncated"], true);

  // The open command refuses without a connection even though the mirror holds a copy.
  EXPECT_EQ(vt::code_of(app.call("open_file", {{"path", "/Famille/a/b.txt"}})), "not_connected")
      << "open_file needs the drive client first";
  // Same settings, so the open command answers the mirror's own path and hands it to the opener.
  auto connected = vt::connected_app(settings);
  const Json opened = vt::answered(connected->call("open_file", {{"path", "/Famille/a/b.txt"}}));
  EXPECT_EQ(opened, (root.path() / "a" / "b.txt").string());
  EXPECT_EQ(connected->opener().opened(), std::vector<std::string>{opened.get<std::string>()});
}

// A first open fetches into the cache and the opener records the path. A second open, after the
// file changed and with an opener that fails, must still rewrite the cache. The failure comes back
// as code "other", with a message naming the file and the opener's text as detail.
TEST_F(DriveFiles, OpenFetchesIntoTheCacheAndReportsTheOpenerFailure) {
  vt::put_remote_file(remote("lettre.odt"), "v1");
  auto app = vt::connected_app();
  const Json opened = vt::answered(app->call("open_file", {{"path", remote("lettre.odt")}}));
  EXPECT_EQ(opened, (preview_folder() / "lettre.odt").string());
  EXPECT_EQ(app->opener().opened(), std::vector<std::string>{opened.get<std::string>()});

  vt::put_remote_file(remote("lettre.odt"), "version 2");
  app->opener().on_open = [](const std::string&) {
    return Status(AppError::other("aucune application"));
  };
  const Json error = vt::failed(app->call("open_file", {{"path", remote("lettre.odt")}}));
  EXPECT_EQ(
      error.dump(),
      R"({"code":"other","message":"Aucune application n'a pu ouvrir « lettre.odt » : choisissez une application pour ce type de fichier dans les réglages du système, puis réessayez.","detail":"aucune application"})");
  EXPECT_EQ(vt::read_file(preview_folder() / "lettre.odt"), "version 2")
      << "a cache file is written again";
  // A file absent on the server fails with not_found rather than the opener error.
  EXPECT_EQ(vt::code_of(app->call("open_file", {{"path", remote("absente.odt")}})), "not_found");
}

// An existing local "relevé.pdf" forces numbered names: the first download writes " (1)", the
// second " (2)", and the original keeps its content.
TEST_F(DriveFiles, DownloadsNeverOverwrite) {
  vt::put_remote_file(remote("relevé.pdf"), "nouveau");
  vt::TempDir root;
  vt::write_file(root / "relevé.pdf", "déjà là");
  auto settings = vt::vault_settings();
  settings.sync_root = root.path();
  auto app = vt::connected_app(settings);
  const std::vector<std::string> expected = {"relevé (1).pdf", "relevé (2).pdf"};
  for (const auto& name : expected) {
    const Json written = vt::answered(app->call("download_file", {{"path", remote("relevé.pdf")}}));
    EXPECT_EQ(written, (root.path() / name).string());
    EXPECT_EQ(vt::read_file(root / name), "nouveau");
  }
  EXPECT_EQ(vt::read_file(root / "relevé.pdf"), "déjà là");

  EXPECT_EQ(vt::code_of(app->call("download_file", {{"path", remote("absent.pdf")}})), "not_found");
  // The file is only created after the server answered, so a not_found leaves nothing behind.
  EXPECT_FALSE(fs::exists(root / "absent.pdf")) << "nothing is created before the server answers";
  // "/Famille/.." has no usable file name; the message repeats the drive path given.
  const Json escape = vt::failed(app->call("download_file", {{"path", "/Famille/.."}}));
  EXPECT_EQ(escape["message"], "Chemin de fichier invalide : /Famille/..");
  EXPECT_EQ(vt::code_of(app->call("download_file", {{"path", "/"}})), "other");
}

TEST_F(DriveFiles, DownloadsGoToTheDownloadsFolderWithoutSyncRoot) {
  vt::put_remote_file(remote("photo.png"), "png");
  auto app = vt::connected_app();
  const Json written = vt::answered(app->call("download_file", {{"path", remote("photo.png")}}));
  EXPECT_EQ(written, (*platform::download_dir() / "photo.png").string());
  EXPECT_EQ(vt::read_file(written.get<std::string>()), "png");
}

// A trailing slash on the folder still gives a single slash in the answered remote path, and the
// accented name reaches the server unchanged.
TEST_F(DriveFiles, UploadKeepsTheAccentedNameAndRefusesPathsWithoutOne) {
  vt::TempDir local;
  vt::write_file(local / "relevé.pdf", "%PDF-1.4 relevé");
  auto app = vt::connected_app();
  const Json uploaded = vt::answered(app->call(
      "upload_file", {{"folder", folder_ + "/"}, {"localPath", (local / "relevé.pdf").string()}}));
  EXPECT_EQ(uploaded, remote("relevé.pdf"));
  EXPECT_EQ(vt::read_remote_file(remote("relevé.pdf")), "%PDF-1.4 relevé");

  // Local paths without a file name ("..", "/", empty) fail, and the message repeats the path as
  // given.
  for (const std::string& bad : {(local / "..").string(), std::string("/"), std::string("")}) {
    SCOPED_TRACE(bad);
    const Json error =
        vt::failed(app->call("upload_file", {{"folder", folder_}, {"localPath", bad}}));
    EXPECT_EQ(error["message"], "Chemin de fichier invalide : " + bad);
  }
  const std::string missing = (local / "absent.pdf").string();
  const Json error =
      vt::failed(app->call("upload_file", {{"folder", folder_}, {"localPath", missing}}));
  EXPECT_EQ(error["code"], "local_not_found");
  EXPECT_EQ(error["message"], "Fichier local introuvable : impossible de lire « absent.pdf ».");
  // A local file that cannot be read creates nothing on the server.
  EXPECT_FALSE(vt::remote_exists(remote("absent.pdf")));
}

// Renaming onto an existing file fails with already_exists and leaves both files as they were; a
// rename that succeeds answers null.
TEST_F(DriveFiles, RenameDeleteAndCreateFolderReportTheServersRefusals) {
  vt::put_remote_file(remote("a.txt"), "A");
  vt::put_remote_file(remote("b.txt"), "B");
  auto app = vt::connected_app();
  EXPECT_EQ(
      vt::code_of(app->call("rename_entry", {{"from", remote("a.txt")}, {"to", remote("b.txt")}})),
      "already_exists");
  EXPECT_EQ(vt::read_remote_file(remote("a.txt")), "A");
  EXPECT_EQ(vt::read_remote_file(remote("b.txt")), "B");
  EXPECT_EQ(vt::answered(app->call("rename_entry",
                                   {{"from", remote("a.txt")}, {"to", remote("à renommer.txt")}})),
            nullptr);
  EXPECT_EQ(vt::read_remote_file(remote("à renommer.txt")), "A");

  // The cases run in order and depend on each other: the second create fails because the first
  // made the folder, and the second delete fails because the first removed it.
  const struct {
    const char* command;
    std::string path;
    const char* outcome;  // "" for success
  } cases[] = {
      {"create_folder", remote("Nouveau dossier"), ""},
      {"create_folder", remote("Nouveau dossier"), "already_exists"},
      {"create_folder", remote("absent/enfant"), "missing_parent"},
      {"create_folder", vt::vault().readonly_zone + "/interdit", "read_only"},
      {"delete_entry", remote("Nouveau dossier"), ""},
      {"delete_entry", remote("Nouveau dossier"), "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    const auto outcome = app->call(c.command, {{"path", c.path}});
    if (std::string(c.outcome).empty()) {
      EXPECT_EQ(vt::answered(outcome), nullptr);
    } else {
      EXPECT_EQ(vt::code_of(outcome), c.outcome);
    }
  }
  EXPECT_FALSE(vt::remote_exists(remote("Nouveau dossier")));
}

}  // namespace
}  // namespace ombrix
