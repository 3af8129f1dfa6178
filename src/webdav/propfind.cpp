#include "webdav/propfind.hpp"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webdav/drive_path.hpp"

namespace ombrix::webdav {
namespace {

// ---- Dates -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateFields {
  int weekday = -1;  // 0 = Sunday
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` decimal digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// "hh:mm:ss" at the position.
bool read_time(std::string_view text, std::size_t at, DateFields& fields) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  const auto hour = digits(text, at, 2), minute = digits(text, at + 3, 2),
             second = digits(text, at + 6, 2);
  if (!hour || !minute || !second) return false;
  fields.hour = *hour;
  fields.minute = *minute;
  fields.second = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> read_imf_fixdate(std::string_view s) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT")
    return std::nullopt;
  DateFields fields;
  fields.weekday = index_of(kShortDays, s.substr(0, 3));
  fields.month = index_of(kMonths, s.substr(8, 3)) + 1;
  const auto day = digits(s, 5, 2), year = digits(s, 12, 4);
  if (!day || !year || !read_time(s, 17, fields)) return std::nullopt;
  fields.day = *day;
  fields.year = *year;
  return fields;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateFields> read_rfc850(std::string_view s) {
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = s.substr(comma);
  // ", 06-Nov-94 08:49:37 GMT"
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' ||
      rest[11] != ' ' || rest.substr(20) != " GMT")
    return std::nullopt;
  DateFields fields;
  fields.weekday = index_of(kLongDays, s.substr(0, comma));
  fields.month = index_of(kMonths, rest.substr(5, 3)) + 1;
  const auto day = digits(rest, 2, 2), year = digits(rest, 9, 2);
  if (!day || !year || !read_time(rest, 12, fields)) return std::nullopt;
  fields.day = *day;
  // Two-digit years: 70-99 are the 1900s, 00-69 the 2000s.
  fields.year = *year < 70 ? 2000 + *year : 1900 + *year;
  return fields;
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written with two digits)
std::optional<DateFields> read_asctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ')
    return std::nullopt;
  DateFields fields;
  fields.weekday = index_of(kShortDays, s.substr(0, 3));
  fields.month = index_of(kMonths, s.substr(4, 3)) + 1;
  const auto day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
  const auto year = digits(s, 20, 4);
  if (!day || !year || !read_time(s, 11, fields)) return std::nullopt;
  fields.day = *day;
  fields.year = *year;
  return fields;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> to_epoch_seconds(const DateFields& f) {
  if (f.weekday < 0 || f.month < 1 || f.month > 12 || f.year < 1970 || f.year > 9999 || f.day < 1 ||
      f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  // 1970-01-01 was a Thursday (4).
  if ((days + 4) % 7 != f.weekday) return std::nullopt;
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// ---- The reader --------------------------------------------------------------------------------

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view as_view(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

// The element's name without its prefix: what follows the first ":".
std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

enum class Target { None, Href, DisplayName, ContentLength, LastModified, ETag, Status };

// The properties of one response, or of one of its propstat elements until its status is known.
struct Properties {
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> last_modified;
  std::optional<std::string> etag;
  bool has_resource_type = false;
  bool is_dir = false;
};

struct Record {
  std::optional<std::string> href;
  Properties properties;
};

// The code of a status line ("HTTP/1.1 200 OK"): the three digits after the first space.
std::optional<int> status_code(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<int> code = digits(line, space + 1, 3);
  if (!code || (line.size() > space + 4 && line[space + 4] != ' ')) return std::nullopt;
  return code;
}

AppError untrusted(const Record& record, std::string_view status) {
  return AppError::protocol(fmt::format("liste non fiable : statut « {} » pour {}", status,
                                        record.href.value_or("(sans href)")));
}

// Folds the properties of a finished propstat into its response, by the propstat's status.
Status apply_propstat(Record& record, Properties props, const std::optional<std::string>& status) {
  const std::optional<int> code = status ? status_code(*status) : std::optional<int>(200);
  if (code == 404 && !props.has_resource_type) return ok();  // properties the server lacks
  if (code != 200) return untrusted(record, status.value_or(""));
  Properties& into = record.properties;
  if (props.display_name) into.display_name = std::move(props.display_name);
  if (props.size) into.size = props.size;
  if (props.last_modified) into.last_modified = props.last_modified;
  if (props.etag) into.etag = std::move(props.etag);
  into.has_resource_type = into.has_resource_type || props.has_resource_type;
  into.is_dir = into.is_dir || props.is_dir;
  return ok();
}

std::optional<RemoteEntry> finish(Record record) {
  if (!record.href) return std::nullopt;
  std::string_view href = *record.href;
  if (const std::size_t scheme_end = href.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view after = href.substr(scheme_end + 3);
    const std::size_t slash = after.find('/');
    href = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
  }
  const std::string decoded = percent_decode(href);
  const Properties& props = record.properties;
  RemoteEntry entry;
  entry.path = normalize_href_path(decoded);
  if (props.display_name && !props.display_name->empty()) {
    entry.name = *props.display_name;
  } else {
    const std::size_t slash = entry.path.rfind('/');
    entry.name = entry.path == "/" ? std::string() : entry.path.substr(slash + 1);
  }
  entry.is_dir = props.is_dir;
  if (!props.is_dir) entry.size = props.size;
  entry.last_modified = props.last_modified;
  entry.etag = props.etag;
  return entry;
}

// Keeps the reader's first fatal error (or, failing that, its first error) for the message, and
// keeps libxml2 from printing anything.
struct ErrorSink {
  std::string fatal;
  std::string other;

  static void receive(void* self, xmlErrorPtr error) noexcept {
    if (self == nullptr || error == nullptr) return;
    auto& sink = *static_cast<ErrorSink*>(self);
    try {
      std::string_view text = trim_xml_space(error->message ? error->message : "");
      std::string described =
          error->line > 0 ? fmt::format("{} (ligne {}, colonne {})", text, error->line, error->int2)
                          : std::string(text);
      if (error->level == XML_ERR_FATAL) {
        if (sink.fatal.empty()) sink.fatal = std::move(described);
      } else if (error->level == XML_ERR_ERROR && sink.other.empty()) {
        sink.other = std::move(described);
      }
    } catch (...) {
      // Out of memory while keeping a message: the parse result still reports the failure.
    }
  }

  // The error of a document that did not parse: the first fatal error's description, or else
  // the first error's.
  AppError failure() const {
    if (!fatal.empty()) return AppError::protocol(fatal);
    if (!other.empty()) return AppError::protocol(other);
    return AppError::protocol("document XML mal formé");
  }
};

struct ReaderDeleter {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The parser's state over the events of one multistatus document, whichever reader produces them
// (the pull reader over a whole text, or the push parser over pieces): one current record
// (absent at the start), the propstat being read, a text target and whether a resourcetype is
// open. Each finished entry goes to the sink; an error of the sink ends the parse.
class MultistatusState {
 public:
  using Sink = std::function<Status(RemoteEntry&&)>;
  explicit MultistatusState(Sink sink) : sink_(std::move(sink)) {}

  // A start tag (`empty`: written "<x/>", which the push parser reports as a start and an end).
  Status start(std::string_view name, bool empty) {
    if (name == "collection") {
      if (in_resource_type_ && current_) properties().is_dir = true;
    } else if (name == "resourcetype") {
      if (current_) properties().has_resource_type = true;
      if (!empty) in_resource_type_ = true;
    } else if (empty) {
      // An empty tag other than collection and resourcetype changes nothing.
    } else if (name == "response") {
      current_.emplace();
      propstat_.reset();
    } else if (name == "propstat") {
      if (current_) {
        propstat_.emplace();
        propstat_status_.reset();
      }
    } else if (name == "href") {
      target_ = Target::Href;
    } else if (name == "displayname") {
      target_ = Target::DisplayName;
    } else if (name == "getcontentlength") {
      target_ = Target::ContentLength;
    } else if (name == "getlastmodified") {
      target_ = Target::LastModified;
    } else if (name == "getetag") {
      target_ = Target::ETag;
    } else if (name == "status") {
      target_ = Target::Status;
    }
    return ok();
  }

  Status end(std::string_view name) {
    if (name == "response") {
      std::optional<Record> record = std::move(current_);
      current_.reset();
      propstat_.reset();
      if (record) {
        if (auto entry = finish(*std::move(record))) return sink_(*std::move(entry));
      }
    } else if (name == "propstat") {
      std::optional<Properties> props = std::move(propstat_);
      propstat_.reset();
      target_ = Target::None;
      if (current_ && props) return apply_propstat(*current_, *std::move(props), propstat_status_);
    } else if (name == "resourcetype") {
      in_resource_type_ = false;
    } else {
      target_ = Target::None;
    }
    return ok();
  }

  // A text run, entity and character references replaced.
  Status text(std::string_view raw) {
    const std::string_view value = trim_xml_space(raw);
    if (value.empty() || !current_) return ok();
    switch (target_) {
      case Target::None:
        break;
      case Target::Href:
        current_->href = std::string(value);
        break;
      case Target::DisplayName:
        properties().display_name = std::string(value);
        break;
      case Target::ContentLength:
        properties().size = parse_content_length(value);
        break;
      case Target::LastModified:
        properties().last_modified = parse_http_date(value);
        break;
      case Target::ETag:
        properties().etag = std::string(value);
        break;
      case Target::Status:
        if (propstat_) {
          propstat_status_ = std::string(value);
        } else if (status_code(value) != 200) {
          // The response's own status: the server could not list this item.
          return untrusted(*current_, value);
        }
        break;
    }
    return ok();
  }

 private:
  // Where the properties read now go: the open propstat, or the response itself.
  Properties& properties() { return propstat_ ? *propstat_ : current_->properties; }

  Sink sink_;
  std::optional<Record> current_;
  // Inside a propstat: its properties and status until it ends.
  std::optional<Properties> propstat_;
  std::optional<std::string> propstat_status_;
  Target target_ = Target::None;
  bool in_resource_type_ = false;
};

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_xml_space(text);
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::optional<DateFields> fields = read_imf_fixdate(text);
  if (!fields) fields = read_rfc850(text);
  if (!fields) fields = read_asctime(text);
  if (!fields) return std::nullopt;
  return to_epoch_seconds(*fields);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = trim_xml_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<RemoteEntry>> parse_multistatus(std::string_view text) {
  init_libxml();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return AppError::protocol("réponse PROPFIND trop volumineuse");

  // The text is already UTF-8: the declared encoding is ignored (XML_PARSE_IGNORE_ENC). Declared
  // entities are not expanded (no XML_PARSE_NOENT), external ones never loaded (XML_PARSE_NONET,
  // no XML_PARSE_DTDLOAD).
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOWARNING));
  if (!reader) return AppError::protocol("lecteur XML indisponible");
  ErrorSink errors;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &ErrorSink::receive, &errors);

  std::vector<RemoteEntry> entries;
  MultistatusState state([&entries](RemoteEntry&& entry) -> Status {
    entries.push_back(std::move(entry));
    return ok();
  });
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT:
        OMBRIX_TRY(state.start(local_name(as_view(xmlTextReaderConstName(reader.get()))),
                               xmlTextReaderIsEmptyElement(reader.get()) == 1));
        break;
      case XML_READER_TYPE_END_ELEMENT:
        OMBRIX_TRY(state.end(local_name(as_view(xmlTextReaderConstName(reader.get())))));
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        OMBRIX_TRY(state.text(as_view(xmlTextReaderConstValue(reader.get()))));
        break;
      default:
        // CDATA, comments, processing instructions, the document type, entity references.
        break;
    }
  }
  if (status != 0 || !errors.fatal.empty()) return errors.failure();
  return entries;
}

// ---- The push parser ---------------------------------------------------------------------------

// libxml2's push parser with SAX2 callbacks; each name is put back as written ("D:href") and
// matched by local_name(), as the pull reader's are. Text between two pieces of markup
// arrives in several calls (around references, at chunk ends) and is gathered before it goes to
// the state, so that one text run is one event as in the pull reader.
struct MultistatusStream::Impl {
  explicit Impl(Sink sink) : state(std::move(sink)) {}
  ~Impl() {
    if (context != nullptr) xmlFreeParserCtxt(context);
  }

  MultistatusState state;
  xmlParserCtxtPtr context = nullptr;
  ErrorSink errors;
  std::optional<AppError> failure;  // the first error of a callback: the parser is then stopped
  std::string text;                 // characters since the last piece of markup
  int depth = 0;                    // elements open
  bool root_closed = false;

  void fail(AppError error) {
    if (!failure) failure = std::move(error);
    xmlStopParser(context);
  }

  void flush_text() {
    if (text.empty()) return;
    Status sent = state.text(text);
    text.clear();
    if (!sent) fail(std::move(sent).error());
  }

  static Impl& of(void* self) { return *static_cast<Impl*>(self); }

  // The name as written ("D:href"): the prefix, if any, before the local name.
  static std::string written_name(const xmlChar* local, const xmlChar* prefix) {
    std::string name;
    if (prefix != nullptr) {
      name = as_view(prefix);
      name += ':';
    }
    name += as_view(local);
    return name;
  }

  static void on_start(void* self, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int,
                       const xmlChar**, int, int, const xmlChar**) noexcept {
    Impl& impl = of(self);
    if (impl.failure) return;
    try {
      impl.flush_text();
      const std::string name = written_name(local, prefix);
      const std::string_view local_part = local_name(name);
      if (impl.depth == 0 && (impl.root_closed || local_part != "multistatus")) {
        impl.fail(AppError::protocol(
            fmt::format("la réponse n'est pas un multistatus (élément racine « {} »)", name)));
        return;
      }
      ++impl.depth;
      if (Status started = impl.state.start(local_part, false); !started)
        impl.fail(std::move(started).error());
    } catch (...) {
      impl.fail(out_of_memory());
    }
  }

  static void on_end(void* self, const xmlChar* local, const xmlChar* prefix,
                     const xmlChar*) noexcept {
    Impl& impl = of(self);
    if (impl.failure) return;
    try {
      impl.flush_text();
      if (--impl.depth == 0) impl.root_closed = true;
      if (Status ended = impl.state.end(local_name(written_name(local, prefix))); !ended)
        impl.fail(std::move(ended).error());
    } catch (...) {
      impl.fail(out_of_memory());
    }
  }

  static void on_characters(void* self, const xmlChar* bytes, int length) noexcept {
    Impl& impl = of(self);
    if (impl.failure || length <= 0) return;
    try {
      impl.text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    } catch (...) {
      impl.fail(out_of_memory());
    }
  }

  // CDATA, comments, processing instructions and references end a text run; a CDATA section is
  // never taken as text.
  static void on_cdata(void* self, const xmlChar*, int) noexcept { on_markup(self); }
  static void on_comment(void* self, const xmlChar*) noexcept { on_markup(self); }
  static void on_instruction(void* self, const xmlChar*, const xmlChar*) noexcept {
    on_markup(self);
  }
  static void on_reference(void* self, const xmlChar*) noexcept { on_markup(self); }
  static void on_markup(void* self) noexcept {
    Impl& impl = of(self);
    if (impl.failure) return;
    try {
      impl.flush_text();
    } catch (...) {
      impl.fail(out_of_memory());
    }
  }

  // A listing never declares a document type; refusing one keeps declared entities (and their
  // expansion) out of a parser that reads answers of any length.
  static void on_doctype(void* self, const xmlChar*, const xmlChar*, const xmlChar*) noexcept {
    Impl& impl = of(self);
    if (!impl.failure)
      impl.fail(AppError::protocol("déclaration de type de document dans une liste"));
  }

  // The parser's errors reach the structured handler with the context's user data: this stream.
  static void on_error(void* self, xmlErrorPtr error) noexcept {
    if (self != nullptr) ErrorSink::receive(&of(self).errors, error);
  }

  static AppError out_of_memory() {
    return AppError::protocol("mémoire insuffisante pour lire la liste");
  }

  // The outcome of a call into the parser. Errors that leave the document well-formed (an
  // undeclared prefix) do not count, as in parse_multistatus.
  Status checked() const {
    if (failure) return *failure;
    if (!errors.fatal.empty() || (context != nullptr && context->wellFormed == 0))
      return errors.failure();
    return ok();
  }
};

MultistatusStream::MultistatusStream(Sink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {
  init_libxml();
  xmlSAXHandler handler{};
  // SAX2 callbacks; the mark also routes errors to the structured handler.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = &Impl::on_start;
  handler.endElementNs = &Impl::on_end;
  handler.characters = &Impl::on_characters;
  handler.ignorableWhitespace = &Impl::on_characters;
  handler.cdataBlock = &Impl::on_cdata;
  handler.comment = &Impl::on_comment;
  handler.processingInstruction = &Impl::on_instruction;
  handler.reference = &Impl::on_reference;
  handler.internalSubset = &Impl::on_doctype;
  handler.serror = &Impl::on_error;
  impl_->context = xmlCreatePushParserCtxt(&handler, impl_.get(), nullptr, 0, nullptr);
  if (impl_->context == nullptr) {
    impl_->failure = AppError::protocol("lecteur XML indisponible");
    return;
  }
  // As parse_multistatus: no network, no expansion of declared entities, the declared encoding
  // ignored (the bytes are UTF-8).
  xmlCtxtUseOptions(impl_->context, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOWARNING);
}

MultistatusStream::~MultistatusStream() = default;

Status MultistatusStream::feed(std::string_view bytes) {
  Impl& impl = *impl_;
  if (impl.failure) return *impl.failure;
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
    xmlParseChunk(impl.context, bytes.data(), static_cast<int>(piece), 0);
    OMBRIX_TRY(impl.checked());
    bytes.remove_prefix(piece);
  }
  return ok();
}

Status MultistatusStream::finish() {
  Impl& impl = *impl_;
  if (impl.failure) return *impl.failure;
  xmlParseChunk(impl.context, nullptr, 0, 1);
  OMBRIX_TRY(impl.checked());
  impl.flush_text();
  if (impl.failure) return *impl.failure;
  if (!impl.root_closed) return AppError::protocol("réponse PROPFIND incomplète");
  return ok();
}

std::string normalize_href_path(std::string_view decoded) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    const std::string_view segment = decoded.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string path;
  for (const std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  return path.empty() ? std::string("/") : path;
}

void remove_requested_entry(std::vector<RemoteEntry>& entries, std::string_view requested_path) {
  const std::string requested = normalize_href_path(requested_path);
  std::erase_if(entries, [&](const RemoteEntry& entry) {
    return normalize_href_path(entry.path) == requested;
  });
}

}  // namespace ombrix::webdav
