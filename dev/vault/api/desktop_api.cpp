/*
 * Answers the desktop API's JSON actions. Each call first authenticates the Bearer token through
 * Credentials, then checks the body and the action name, and records the body under the hooks
 * folder. It then returns one of three things: a deliberately broken body, a hook answer read from
 * disk, or the action's own result. Share links live only in memory, keyed by drive path and
 * seeded by the constructor under links_mutex_. Device listing and revocation go to the shared
 * Credentials, storage sums file sizes under STATE/dav, and processing and guides return fixed
 * data. Every answer passes through a lambda that stamps the action name for the log.
 */
#include "desktop_api.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <ctime>
#include <set>
#include <system_error>

#include "encoding.hpp"
#include "files.hpp"

namespace ombrix::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Seconds in a day, used to turn expiryDays and the seeded link dates into epoch seconds.
constexpr std::int64_t kDay = 86400;
// The quota reported by the storage action is 5 GiB, that is 5368709120 bytes; it is only
// reported, never compared with usage here.
constexpr std::uint64_t kQuotaBytes = 5ULL * 1024 * 1024 * 1024;

// These are the ten names that call accepts. Any other name, including "?" for a body without one,
// is refused with 400 before the request is recorded or a hook is consulted.
const std::set<std::string>& known_actions() {
  static const std::set<std::string> actions = {"space",   "links",        "share",   "revokeLink",
                                                "devices", "revokeDevice", "storage", "processing",
                                                "guides",  "guide"};
  return actions;
}

// A 200 answer with the JSON dumped as its body; the action label is left empty for call's lambda
// to fill.
ApiAnswer answer(ordered_json value) { return ApiAnswer{200, value.dump(), ""}; }

// An error answer whose body is {"error": message}; the caller picks the status (400, 401, 404 or
// 500 in this file).
ApiAnswer refusal(int status, const std::string& message) {
  return ApiAnswer{status, ordered_json{{"error", message}}.dump(), ""};
}

// An absent timestamp becomes JSON null rather than a missing member, so every listed object has
// the same keys.
ordered_json optional_json(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A required text member, or nothing.
std::optional<std::string> text_member(const ordered_json& body, const char* key) {
  // A member that exists but is not a string (a number, null, an object) counts as missing, so the
  // caller answers 400.
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// One built-in guide. The guides action sends its slug, title, subtitle and category; the guide
// action sends its slug, title, subtitle and content.
struct GuideText {
  const char* slug;
  const char* title;
  const char* subtitle;  // nullptr: none
  const char* category;  // nullptr: none
  const char* content;
};

// The table is built on first use, and its order is the order of the guides listing; lookup by
// slug walks it from the start.
const std::vector<GuideText>& guides() {
  static const std::vector<GuideText> list = {
      {"premiers-pas", "Premiers pas avec Ombrix", "Connecter cet ordinateur et choisir un dossier",
       "Démarrer",
       "# Premiers pas\n\nCliquez sur « Connecter cet ordinateur », autorisez l'appareil dans le "
       "navigateur, puis choisissez la zone à synchroniser et le dossier local.\n"},
      {"partager-un-document", "Partager un document",
       "Liens internes ou externes, mot de passe et expiration", "Partage",
       "# Partager un document\n\nUn lien externe peut exiger une adresse e-mail ou un mot de "
       "passe, et expirer après un nombre de jours choisi.\n"},
      {"appareils", "Gérer vos appareils", nullptr, nullptr,
       "# Vos appareils\n\nChaque ordinateur autorisé reçoit son propre jeton. Révoquez un "
       "appareil perdu : son jeton cesse aussitôt de fonctionner.\n"},
  };
  return list;
}

// The null pointers of the guide table become JSON null.
ordered_json optional_text(const char* text) { return text ? ordered_json(text) : ordered_json(nullptr); }

}  // namespace

// Fixed values answered by the space action, whichever device is calling.
SpaceInfo seeded_space() { return SpaceInfo{"esp-famille-martin", "family", "Famille Martin"}; }

// dav_root_ is built from state_dir_ after state_dir_ has been moved in; this works because
// members are initialised in declaration order and state_dir_ is declared before dav_root_.
DesktopApi::DesktopApi(Credentials& credentials, fs::path state_dir, std::string app_url, std::int64_t now)
    : credentials_(credentials),
      state_dir_(std::move(state_dir)),
      dav_root_(state_dir_ / "dav"),
      app_url_(std::move(app_url)),
      started_at_(now) {
  // Two links on the welcome file, so that a listing has something to show.
  ShareLink external{"lnk-" + random_hex(4), link_url(), now - 10 * kDay, now + 20 * kDay,
                     now - kDay, 3, "external", "read", false, true};
  // The internal link has no expiry, no recorded access and no password, and requires an e-mail.
  // The external one above was created ten days ago, expires in twenty, was last opened a day ago
  // after three accesses, and has a password.
  ShareLink internal{"lnk-" + random_hex(4), link_url(), now - 3 * kDay, std::nullopt,
                     std::nullopt, 0, "internal", "download", true, false};
  // These links are seeded under the drive path a links call must send, and they are only listed
  // if that file exists under STATE/dav.
  links_["/Famille/Bienvenue.txt"] = {external, internal};
}

// The address is APP_URL/s/ followed by 16 hex digits drawn from 8 random bytes.
std::string DesktopApi::link_url() const { return app_url_ + "/s/" + random_hex(8); }

// Refuses an empty path, a relative path, or a path longer than 4096 bytes.
std::optional<fs::path> DesktopApi::served_file(const std::string& drive_path) const {
  if (drive_path.empty() || drive_path.front() != '/' || drive_path.size() > 4096) return std::nullopt;
  fs::path result = dav_root_;
  std::size_t start = 1;
  // Walks the segments between slashes and skips the empty ones from doubled or trailing slashes.
  // For example, "/Famille//a.txt/" maps to dav_root_/Famille/a.txt, and "/" maps to dav_root_
  // itself.
  while (start <= drive_path.size()) {
    const std::size_t end = std::min(drive_path.find('/', start), drive_path.size());
    const std::string piece = drive_path.substr(start, end - start);
    // Only a whole segment equal to "." or ".." is refused; a name that merely contains dots, such
    // as "a..b", is kept.
    if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos) return std::nullopt;
    if (!piece.empty()) result /= piece;
    start = end + 1;
  }
  return result;
}

std::optional<ApiAnswer> DesktopApi::hooked_answer(const std::string& action) const {
  // The action name is used as a file name; call only gets here for one of the known actions.
  const fs::path file = state_dir_ / "hooks" / "answers" / action;
  std::error_code ec;
  // No hook file means the action answers for itself; an error from exists is handled the same
  // way.
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_whole(file);
  if (!text) return refusal(500, "crochet illisible : " + text.error());
  // If the file has no newline, the whole file is the status line and the body is empty.
  const std::size_t line_end = text->find('\n');
  const std::string first = text->substr(0, line_end);
  int status = 0;
  // The status line must be digits only and lie within 100 to 599. A line ending in "\r", a '+'
  // sign or surrounding spaces makes the hook unreadable, and the answer is then a 500 quoting the
  // line.
  const auto parsed = std::from_chars(first.data(), first.data() + first.size(), status);
  if (parsed.ec != std::errc() || parsed.ptr != first.data() + first.size() || status < 100 ||
      status > 599) {
    return refusal(500, "crochet illisible : statut « " + first + " »");
  }
  // The hook's own action label is set here, and call's lambda later sets it again to the same
  // name.
  return ApiAnswer{status, line_end == std::string::npos ? std::string() : text->substr(line_end + 1), action};
}

void DesktopApi::record_request(const std::string& action, const std::string& body) const {
  // The body is parsed without exceptions; call has already checked that it is a JSON object
  // before this runs.
  ordered_json recorded = ordered_json::parse(body, nullptr, false);
  // A share password is a secret of the link: keep only whether one was sent, and whether it
  // was empty, which is what a test of the client needs to see.
  if (recorded.is_object() && recorded.contains("password") && recorded["password"].is_string() &&
      !recorded["password"].get<std::string>().empty()) {
    recorded["password"] = "<masqué>";
  }
  const fs::path folder = state_dir_ / "hooks" / "requests";
  std::error_code ec;
  // An error while creating the folder is ignored; the write below then fails and its result is
  // ignored too.
  fs::create_directories(folder, ec);
  // A failure to record does not change the answer: the record only serves tests.
  (void)write_atomically(folder / (action + ".json"), recorded.dump() + "\n", Readers::Owner);
}

ApiAnswer DesktopApi::call(const std::optional<std::string>& bearer, const std::string& body,
                           bool malformed) {
  // Current epoch seconds, used for the device-use record, device revocation and the dates of new
  // links.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const ordered_json request = ordered_json::parse(body, nullptr, false);
  // "?" stays when the body is not an object, or when its action is missing or not a string; it
  // then fails the known-action check.
  std::string action = "?";
  if (request.is_object() && request.contains("action") && request["action"].is_string()) {
    action = request["action"].get<std::string>();
  }
  // Stamps the action name on every answer for the log, including the 401 and 400 refusals.
  auto labelled = [&action](ApiAnswer result) {
    result.action = action;
    return result;
  };

  // Authentication comes first, so a call without a valid token gets 401 even when its body is
  // broken; authenticate also records the device's use.
  const std::optional<std::string> device =
      bearer ? credentials_.authenticate(*bearer, now) : std::nullopt;
  if (!device) return labelled(refusal(401, "jeton invalide ou révoqué"));
  if (!request.is_object()) return labelled(refusal(400, "corps JSON attendu"));
  if (known_actions().count(action) == 0) return labelled(refusal(400, "action inconnue : " + action));

  // A body is recorded only when the call is authenticated and names a known action. Recording
  // happens before the malformed and hook branches, so those answers still leave a record.
  record_request(action, body);
  // The broken body is, for example, {"links": [{"id":  for the links action, sent with status
  // 200. It takes precedence over any hook file.
  if (malformed) return labelled(ApiAnswer{200, "{\"" + action + "\": [{\"id\": ", ""});
  // A hook file replaces the action's own status and body entirely.
  if (auto hooked = hooked_answer(action)) return labelled(*hooked);

  if (action == "space") {
    const SpaceInfo space = seeded_space();
    return labelled(answer({{"id", space.id}, {"kind", space.kind}, {"name", space.name}}));
  }

  // Both actions need a path that maps into the served tree and exists there. A missing path gets
  // 400, and a refused or absent file gets 404.
  if (action == "links" || action == "share") {
    const auto path = text_member(request, "path");
    if (!path) return labelled(refusal(400, "« path » manquant"));
    const auto file = served_file(*path);
    std::error_code ec;
    if (!file || !fs::exists(*file, ec)) return labelled(refusal(404, "introuvable : " + *path));

    if (action == "links") {
      ordered_json list = ordered_json::array();
      // operator[] inserts an empty list for a path that has no links, so such a file answers an
      // empty array.
      std::scoped_lock lock(links_mutex_);
      for (const ShareLink& link : links_[*path]) {
        list.push_back({{"id", link.id},
                        {"url", link.url},
                        {"createdAt", optional_json(link.created_at)},
                        {"expiresAt", optional_json(link.expires_at)},
                        {"lastAccessAt", optional_json(link.last_access_at)},
                        {"accessCount", link.access_count},
                        {"scope", link.scope},
                        {"level", link.level},
                        {"requireEmail", link.require_email},
                        {"hasPassword", link.has_password}});
      }
      return labelled(answer({{"links", list}}));
    }

    // The members are checked in the order scope, level, requireEmail, expiryDays, password, and
    // the first bad one decides the 400 message.
    const auto scope = text_member(request, "scope");
    const auto level = text_member(request, "level");
    if (!scope || (*scope != "internal" && *scope != "external")) {
      return labelled(refusal(400, "« scope » invalide"));
    }
    if (!level || (*level != "read" && *level != "copy" && *level != "download")) {
      return labelled(refusal(400, "« level » invalide"));
    }
    if (!request.contains("requireEmail") || !request["requireEmail"].is_boolean()) {
      return labelled(refusal(400, "« requireEmail » invalide"));
    }
    const ordered_json expiry = request.value("expiryDays", ordered_json(nullptr));
    // An absent member or JSON null means no expiry. Otherwise only a whole number from 0 to 36500
    // is accepted, because a negative or fractional JSON number is not held as unsigned.
    if (!expiry.is_null() && (!expiry.is_number_unsigned() || expiry.get<std::uint64_t>() > 36500)) {
      return labelled(refusal(400, "« expiryDays » invalide"));
    }
    const ordered_json password = request.value("password", ordered_json(nullptr));
    if (!password.is_null() && !password.is_string()) return labelled(refusal(400, "« password » invalide"));

    ShareLink link;
    link.id = "lnk-" + random_hex(4);
    link.url = link_url();
    link.created_at = now;
    // For example, expiryDays 7 gives expires_at = now + 604800. The 36500 limit keeps the product
    // near 3.15e9, far inside the int64 range.
    if (!expiry.is_null()) link.expires_at = now + expiry.get<std::int64_t>() * kDay;
    link.scope = *scope;
    link.level = *level;
    link.require_email = request["requireEmail"].get<bool>();
    // An empty password string counts as no password, and the password itself is never kept.
    link.has_password = password.is_string() && !password.get<std::string>().empty();
    // The address is copied for the answer before the link is moved into the map.
    const std::string url = link.url;
    {
      // The lock covers only the insertion, not the validation and random draws above.
      std::scoped_lock lock(links_mutex_);
      links_[*path].push_back(std::move(link));
    }
    // The filename is the last component of the served path, for example Bienvenue.txt for
    // /Famille/Bienvenue.txt.
    return labelled(answer({{"url", url}, {"filename", file->filename().string()}}));
  }

  if (action == "revokeLink") {
    const auto id = text_member(request, "id");
    if (!id) return labelled(refusal(400, "« id » manquant"));
    std::scoped_lock lock(links_mutex_);
    // Link ids are searched across every path. The first match is erased and the function returns
    // at once, so the erased iterator is never advanced.
    for (auto& [path, list] : links_) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id != *id) continue;
        list.erase(it);
        return labelled(answer({{"revoked", *id}}));
      }
    }
    return labelled(refusal(404, "lien introuvable : " + *id));
  }

  if (action == "devices") {
    ordered_json list = ordered_json::array();
    // "current" is true for the entry whose id matches the device that authenticated this call.
    for (const Device& entry : credentials_.devices()) {
      list.push_back({{"id", entry.id},
                      {"label", entry.label ? ordered_json(*entry.label) : ordered_json(nullptr)},
                      {"createdAt", optional_json(entry.created_at)},
                      {"lastUsedAt", optional_json(entry.last_used_at)},
                      {"revokedAt", optional_json(entry.revoked_at)},
                      {"current", entry.id == *device}});
    }
    return labelled(answer({{"devices", list}}));
  }

  if (action == "revokeDevice") {
    const auto id = text_member(request, "id");
    if (!id) return labelled(refusal(400, "« id » manquant"));
    // An error from Credentials, such as a failed file write, becomes 500. A false result, for an
    // id that is not a live device, becomes 404.
    auto revoked = credentials_.revoke(*id, now);
    if (!revoked) return labelled(refusal(500, revoked.error()));
    if (!*revoked) return labelled(refusal(404, "appareil introuvable : " + *id));
    return labelled(answer({{"revoked", *id}}));
  }

  if (action == "storage") {
    std::uint64_t used = 0;
    std::error_code ec;
    // The walk stops at the first iteration error and reports the bytes counted so far.
    for (fs::recursive_directory_iterator it(dav_root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      // .DAV directories are not descended into, so their contents do not count toward usedBytes.
      if (it->is_directory(entry_ec) && it->path().filename() == ".DAV") {
        it.disable_recursion_pending();
      } else if (it->is_regular_file(entry_ec)) {
        used += it->file_size(entry_ec);
      }
    }
    return labelled(answer({{"usedBytes", used}, {"quotaBytes", kQuotaBytes}}));
  }

  if (action == "processing") {
    ordered_json list = ordered_json::array();
    // These are fixed entries: the first one's "since" is 300 seconds before the server started,
    // and the second has none.
    list.push_back({{"id", "proc-1"},
                    {"name", "Facture électricité mars.pdf"},
                    {"bytes", 248331},
                    {"stage", "ocr"},
                    {"since", started_at_ - 300}});
    list.push_back({{"id", "proc-2"},
                    {"name", "Avis d'imposition 2025.pdf"},
                    {"bytes", 1048576},
                    {"stage", "classement"},
                    {"since", nullptr}});
    return labelled(answer({{"processing", list}}));
  }

  if (action == "guides") {
    ordered_json list = ordered_json::array();
    // The listing leaves out each guide's content; only the guide action returns it.
    for (const GuideText& guide : guides()) {
      list.push_back({{"slug", guide.slug},
                      {"title", guide.title},
                      {"subtitle", optional_text(guide.subtitle)},
                      {"category", optional_text(guide.category)}});
    }
    return labelled(answer({{"guides", list}}));
  }

  // action == "guide"
  const auto slug = text_member(request, "slug");
  // Only "guide" can reach this point, since every other known action has already returned above.
  if (!slug) return labelled(refusal(400, "« slug » manquant"));
  // Lookup is by exact slug, and an unknown slug gets a 404 naming it.
  for (const GuideText& guide : guides()) {
    if (*slug != guide.slug) continue;
    return labelled(answer({{"slug", guide.slug},
                            {"title", guide.title},
                            {"subtitle", optional_text(guide.subtitle)},
                            {"content", guide.content}}));
  }
  return labelled(refusal(404, "guide introuvable : " + *slug));
}

}  // namespace ombrix::vault
