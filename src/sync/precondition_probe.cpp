/*
 * Finds out whether a drive refuses writes whose precondition fails. probe_preconditions writes a
 * scratch file under a random hidden name, rewrites it with an If-Match naming no version, removes
 * it and reads the second answer. drive_honours_preconditions wraps it with one process-wide map
 * from host to answer, read and filled under a mutex never held during requests. Only probes that
 * succeed are stored.
 */
#include "sync/precondition_probe.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "base/log.hpp"

namespace ombrix::sync {
namespace {

// Under the prefix of the program's own names, which the sync ignores on both sides; a random
// part so that two computers probing the same folder at once do not meet.
std::string scratch_path(std::string_view folder) {
  std::random_device random;
  // Two 32-bit draws fill the 16 hexadecimal digits of the name.
  const unsigned long long tag = (static_cast<unsigned long long>(random()) << 32) ^ random();
  std::string path(folder);
  // Adds the separator only when missing, so "/Famille" and "/Famille/" give the same path, and ""
  // gives "/.ombrix-sonde-…".
  if (path.empty() || path.back() != '/') path += '/';
  return path + fmt::format(".ombrix-sonde-{:016x}", tag);
}

struct KeptAnswers {
  std::mutex mutex;  // held only to read or store an answer
  std::map<std::string, bool> by_host;
};

KeptAnswers& kept_answers() {
  static KeptAnswers answers;
  return answers;
}

}  // namespace

std::string drive_host_of(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = url.find('/', start);
  std::string host(url.substr(0, end));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

Result<bool> probe_preconditions(const webdav::WebDavClient& client, std::string_view folder) {
  const std::string scratch = scratch_path(folder);
  webdav::Request first = client.request("PUT", scratch);
  first.body("sonde ombrix\n");
  OMBRIX_TRY(client.send(std::move(first)));

  webdav::Request conditional = client.request("PUT", scratch);
  conditional.body("sonde ombrix, seconde version\n");
  webdav::add_precondition(conditional, webdav::Precondition::version("\"ombrix-aucune-version\""));
  Result<webdav::Response> answered = client.send(std::move(conditional));

  // Removed before the answer is judged, so the scratch file goes whatever the second write gave.
  if (Status removed = client.remove(scratch); !removed) {
    log::warning(log::kSync, "fichier de sonde laissé sur le drive ({}) : {}", scratch,
                 removed.error().message());
  }
  if (answered) return false;
  // The refused precondition (412) comes back as AlreadyExists; any other error is returned and
  // not stored.
  if (answered.error().kind() == ErrorKind::AlreadyExists) return true;
  return answered.error();
}

Result<bool> drive_honours_preconditions(const webdav::WebDavClient& client,
                                         std::string_view folder) {
  const std::string host = drive_host_of(client.base_url());
  KeptAnswers& kept = kept_answers();
  {
    // Released before probing, so a slow probe never blocks callers for other hosts.
    std::scoped_lock lock(kept.mutex);
    if (auto it = kept.by_host.find(host); it != kept.by_host.end()) return it->second;
  }
  Result<bool> honoured = probe_preconditions(client, folder);
  if (!honoured) return honoured;
  if (*honoured) {
    log::info(log::kSync, "{} : le drive respecte les conditions d'écriture (If-Match)", host);
  } else {
    log::warning(log::kSync,
                 "{} : le drive ignore les conditions d'écriture (If-Match) — chaque fichier sera "
                 "relu juste avant d'être remplacé ou supprimé",
                 host);
  }
  std::scoped_lock lock(kept.mutex);
  // Two callers probing at once both store; the later answer replaces the earlier.
  kept.by_host.insert_or_assign(host, *honoured);
  return honoured;
}

}  // namespace ombrix::sync
