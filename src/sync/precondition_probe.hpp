// Whether a drive honours the preconditions that the sync pass puts on its writes (If-Match,
// If-None-Match, the WebDAV If header): some servers ignore them and replace or remove whatever
// is there. Found with a probe: a scratch file under a hidden name that the sync ignores is
// written, then written again with an If-Match that names no version of it; a drive that honours
// preconditions refuses the second write (412). The scratch file is removed afterwards.
//
// The answer is kept per drive host for the life of the process, behind a lock held only to read
// or store it (never during the probe's requests): safe from any thread. Two callers that find
// no answer at once may both probe; both get an answer.
#pragma once

#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "webdav/client.hpp"

namespace ombrix::sync {

// The kept answer for the client's host, or a probe in `folder` (a drive folder the account may
// write to), whose answer is then kept. A probe that fails is not kept: its error is returned and
// the next call probes again.
Result<bool> drive_honours_preconditions(const webdav::WebDavClient& client,
                                         std::string_view folder);

// The probe alone, always sent and never kept: true when the drive refused the write with the
// false If-Match (AlreadyExists), false when it carried it out. Fails with the error of the first
// write, or of the conditional one when it is neither. The scratch file is removed in every case
// once written (a failed removal is only logged).
Result<bool> probe_preconditions(const webdav::WebDavClient& client, std::string_view folder);

// The host a drive URL names, as the answers are kept: "scheme://authority" (the URL up to the
// first "/" after "://"), in lower case.
std::string drive_host_of(std::string_view url);

}  // namespace ombrix::sync
