// The page bridge without a window: which services are allowed, how answers and refusals are
// written for the page, and the content security policy's text.
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/content_policy.hpp"
#include "desktop/desktop_shell.hpp"

namespace ombrix::desktop {
namespace {

TEST(Bridge, OnlyTheListedServicesAreAllowed) {
  struct Case {
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      {"event:listen", true},     {"event:unlisten", true},    {"path:homeDir", true},
      {"app:getVersion", true},   {"dialog:openFolder", true}, {"opener:open", true},
      {"process:restart", true},  {"updater:check", true},     {"notification:send", true},
      {"window:isVisible", true}, {"log:write", true},         {"process:exit", false},
      {"fs:readFile", false},     {"shell:execute", false},    {"window:close", false},
      {"window:setTitle", false}, {"http:fetch", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_allowed_service(c.name), c.allowed);
  }
}

TEST(Bridge, TheOpenerTakesOnlyMailTelephoneWebAndPaths) {
  struct Case {
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/a", true},
      {"http://example.org", true},
      {"mailto:a@b.example", true},
      {"tel:+33123456789", true},
      {"/home/a/Coffre", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ombrix://app/", false},
      {"ftp://example.org", false},
      {"relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(opener_allows(c.target), c.allowed);
  }
}

TEST(Bridge, AnswersAreScriptsWithTheValueAsAnAsciiLiteral) {
  EXPECT_EQ(resolve_script(7, true, Json("é</script>\u2028")),
            "window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.resolve(7, true, "
            "\"\\u00e9</script>\\u2028\");");
  Json error = {{"code", "other"}, {"message", "Aucun dossier local choisi."}};
  EXPECT_EQ(resolve_script(8, false, error),
            "window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.resolve(8, false, "
            "{\"code\":\"other\",\"message\":\"Aucun dossier local choisi.\"});");
  EXPECT_EQ(refusal("non").dump(), R"({"code":"refused","message":"non"})");
}

TEST(ContentPolicy, NamesOurSchemesAndTheServiceOrigins) {
  EXPECT_EQ(content_security_policy("https://app.example/x", "https://drive.example",
                                    "https://files.example/"),
            "default-src 'self'; img-src 'self' data: ombrix-asset: https://files.example; "
            "media-src 'self' https://files.example; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src ombrix-asset: https://app.example "
            "https://drive.example; frame-src 'self' ombrix-asset:; object-src ombrix-asset:");
}

}  // namespace
}  // namespace ombrix::desktop
