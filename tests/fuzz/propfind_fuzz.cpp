// Fuzz target of the multistatus parser: any bytes, decoded as a server answer would be, then
// parsed. Besides crashes and sanitizer reports, it checks what the parser promises about every
// entry it returns. Built and run by tests/fuzz/run (clang, libFuzzer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webdav/charset.hpp"
#include "webdav/drive_path.hpp"
#include "webdav/propfind.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_valid_utf8(const std::string& text) { return ombrix::webdav::to_valid_utf8(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the Content-Type, so that the charset and byte-order-mark paths are
  // fuzzed too; the rest is the body.
  static constexpr const char* kContentTypes[] = {"", "application/xml; charset=utf-8",
                                                  "text/xml; charset=ISO-8859-1",
                                                  "text/xml; charset=utf-16"};
  const std::string_view content_type = size == 0 ? "" : kContentTypes[data[0] % 4];
  const std::string text =
      ombrix::webdav::decode_text(size == 0 ? bytes : bytes.substr(1), content_type);
  check(is_valid_utf8(text));

  auto entries = ombrix::webdav::parse_multistatus(text);
  if (entries) {
    for (const auto& entry : *entries) {
      check(!entry.path.empty());
      check(entry.path == "/" || entry.path.back() != '/');
      // One spelling per item: the path is already in its normal form.
      check(ombrix::webdav::normalize_href_path(entry.path) == entry.path);
      check(!entry.etag || !entry.etag->empty());
      check(!(entry.is_dir && entry.size.has_value()));
      check(is_valid_utf8(entry.path));
      check(is_valid_utf8(entry.name));
      if (entry.last_modified)
        check(*entry.last_modified >= 0 && *entry.last_modified <= 253402300799);
    }
    std::vector<ombrix::webdav::RemoteEntry> copy = *entries;
    ombrix::webdav::remove_requested_entry(copy, "/");
    for (const auto& entry : copy) check(entry.path != "/");
  } else {
    check(entries.error().kind() == ombrix::ErrorKind::Protocol);
  }

  // The small readers on their own.
  if (auto date = ombrix::webdav::parse_http_date(text)) check(*date >= 0);
  (void)ombrix::webdav::parse_content_length(text);
  check(is_valid_utf8(ombrix::webdav::percent_decode(text)));
  const std::string cut(ombrix::webdav::cut_at_char_boundary(text, 1400));
  check(cut.size() <= 1400 && is_valid_utf8(cut));
  return 0;
}
