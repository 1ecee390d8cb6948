// The settings that bound who reaches the service and what it publishes:
// ServedInterfaces, AllowedOrigins and PublicBaseUrl, with the host[:port]
// syntax they share with the front end's Host check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/host_syntax.h"
#include "common/settings.h"

namespace pedidos {
namespace {

// Turns a refusal into text the tests can compare whole. An exception other than ESettingsError is
// not caught here, so it fails the calling test instead of passing as a settings error.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ESettingsError& error) {
    return error.what();
  }
  // This text equals none of the messages expected below, so a call that wrongly succeeds shows up
  // as a mismatch in the caller's EXPECT_EQ.
  return "(no error)";
}

// The host comes back as written: letter case is kept, and so are the brackets of an IPv6 address.
// Ports run from 0 to 65535, so "host:65536" is refused. A colon with no digits after it is
// refused too, as is an IPv6 address without brackets. A host of 253 characters passes even with
// ":65535" behind it, while one of 300 does not.
TEST(HostSyntaxTest, HostAndOptionalPort) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL inside the text (its
    // length, 5, is given explicitly) and others are built from repeated characters.
    std::string text;
    bool valid;
    // Compared only in valid rows, as is the port; refused rows carry placeholders.
    std::string host;
    int port;  // -1: none
  } cases[] = {
      {"localhost", true, "localhost", -1},
      {"localhost:8080", true, "localhost", 8080},
      {"Shop.Example.COM", true, "Shop.Example.COM", -1},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"a-b_c~d.e:65535", true, "a-b_c~d.e", 65535},
      {"[::1]", true, "[::1]", -1},
      {"[::1]:443", true, "[::1]", 443},
      {"[2001:db8::7f00:1]:8080", true, "[2001:db8::7f00:1]", 8080},
      {"[::ffff:127.0.0.1]", true, "[::ffff:127.0.0.1]", -1},
      {std::string(253, 'a') + ":65535", true, std::string(253, 'a'), 65535},
      {"", false, "", -1},
      {":80", false, "", -1},
      {"host:", false, "", -1},
      {"host:65536", false, "", -1},
      {"host:123456", false, "", -1},
      {"host:8o", false, "", -1},
      {"host:+80", false, "", -1},
      {"host:80:81", false, "", -1},
      {"user@host", false, "", -1},
      {"user:pw@host:80", false, "", -1},
      {"host name", false, "", -1},
      {" host", false, "", -1},
      {"host\t", false, "", -1},
      {std::string("ho\0st", 5), false, "", -1},
      {"ho\x01st", false, "", -1},
      {"host\r\nX: y", false, "", -1},
      {"h\xc3\xa9st", false, "", -1},
      {"host/path", false, "", -1},
      {"host?x", false, "", -1},
      {"host#x", false, "", -1},
      {"host%2e", false, "", -1},
      {"a,b", false, "", -1},
      {"[::1", false, "", -1},
      {"::1]", false, "", -1},
      {"[]", false, "", -1},
      {"[1.2.3.4]", false, "", -1},
      {"[::1]x", false, "", -1},
      {"[::1]:", false, "", -1},
      {"[::g]", false, "", -1},
      {"[[::1]]", false, "", -1},
      {"::1", false, "", -1},
      {std::string(300, 'a'), false, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = SplitHostAndPort(c.text);
    // ASSERT leaves the whole test at the first wrong row, so the dereferences below are reached
    // only when the row's validity is as expected.
    ASSERT_EQ(split.has_value(), c.valid);
    if (!split) continue;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port.value_or(-1), c.port);
  }
}

// A value with no name in it (blank, a lone comma) means every interface, just as "*" does.
// Otherwise commas, spaces and tabs separate names, empty entries are skipped and repeats are
// dropped. Names come back in the service's own spelling and in the order listed:
// "IFUNCOES,idmpedidos" gives Ifuncoes, then IDMPedidos.
TEST(ServedInterfacesTest, ListsNamesWithoutRegardToCase) {
  struct Case {
    const char* value;
    // When this is true the names are empty, so an empty name list must not be read as "nothing
    // served".
    bool all;
    std::vector<std::string> names;
  } cases[] = {
      {"", true, {}},
      {"  ", true, {}},
      {"*", true, {}},
      {" * ", true, {}},
      {",", true, {}},
      {"Ifuncoes", false, {"Ifuncoes"}},
      {"ifuncoes", false, {"Ifuncoes"}},
      {"IFUNCOES,idmpedidos", false, {"Ifuncoes", "IDMPedidos"}},
      {" Ifuncoes ,\tIWSDLPublish  IAppServer,,IAppServerSOAP ",
       false,
       {"Ifuncoes", "IWSDLPublish", "IAppServer", "IAppServerSOAP"}},
      {"Ifuncoes ifuncoes IFuncoes", false, {"Ifuncoes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Settings settings;
    settings.served_interfaces = c.value;
    const ServedInterfaceList list = ServedInterfacesOf(settings);
    EXPECT_EQ(list.all, c.all);
    EXPECT_EQ(list.names, c.names);
  }
}

// The whole name has to match, apart from letter case: with only Ifuncoes listed, "Ifuncoes2" and
// the empty name are both turned away.
TEST(ServedInterfacesTest, ServesOnlyTheListedInterfaces) {
  Settings settings;
  settings.served_interfaces = "ifuncoes";
  const ServedInterfaceList list = ServedInterfacesOf(settings);
  EXPECT_TRUE(list.Serves("Ifuncoes"));
  EXPECT_TRUE(list.Serves("IFUNCOES"));
  for (const char* other : {"IDMPedidos", "IAppServer", "IAppServerSOAP", "IWSDLPublish",
                            "InquireSoap", "", "Ifuncoes2"}) {
    EXPECT_FALSE(list.Serves(other)) << other;
  }
  // A default-constructed list restricts nothing, in line with an empty setting.
  EXPECT_TRUE(ServedInterfaceList{}.Serves("IDMPedidos"));
}

// A semicolon is not a separator, so "Ifuncoes;IDMPedidos" is reported as one unknown name. One
// bad name refuses the whole setting, even next to a good one.
TEST(ServedInterfacesTest, UnknownNamesAndAStarAmongNamesAreErrors) {
  // The full list of published names is part of the message. Adding or renaming an interface
  // changes this text and the copy of it in the LoadSettings checks at the end of the file.
  const std::string known =
      " (the service publishes IAppServer, IAppServerSOAP, IDMPedidos, Ifuncoes, IWSDLPublish)";
  const std::pair<const char*, std::string> cases[] = {
      {"Ifuncoes IDMPedido", "ServedInterfaces: unknown interface 'IDMPedido'" + known},
      {"InquireSoap", "ServedInterfaces: unknown interface 'InquireSoap'" + known},
      {"Tfuncoes", "ServedInterfaces: unknown interface 'Tfuncoes'" + known},
      {"Ifuncoes;IDMPedidos", "ServedInterfaces: unknown interface 'Ifuncoes;IDMPedidos'" + known},
      {"all", "ServedInterfaces: unknown interface 'all'" + known},
      {"* Ifuncoes",
       "ServedInterfaces: '*' stands for every interface and cannot be listed with names"},
      {"Ifuncoes,*",
       "ServedInterfaces: '*' stands for every interface and cannot be listed with names"},
  };
  for (const auto& [value, message] : cases) {
    Settings settings;
    settings.served_interfaces = value;
    EXPECT_EQ(ErrorOf([&] { (void)ServedInterfacesOf(settings); }), message) << value;
    // The check made on loading must report the same words as the parser.
    EXPECT_EQ(ErrorOf([&] { CheckAccessSettings(settings); }), message) << value;
  }
}

// Origins are compared as scheme, host and port after normalising: scheme and host in lower case,
// and a missing port filled in from the scheme (443 for https, 80 for http).
TEST(AllowedOriginsTest, OriginsAreNormalisedAndCompared) {
  Settings settings;
  settings.allowed_origins =
      "https://App.Example.COM, http://127.0.0.1:8080\thttp://[::1]:80 "
      "https://intranet:8443";
  const std::vector<WebOrigin> allowed = AllowedOriginsOf(settings);
  EXPECT_EQ(allowed, (std::vector<WebOrigin>{{"https", "app.example.com", 443},
                                             {"http", "127.0.0.1", 8080},
                                             {"http", "[::1]", 80},
                                             {"https", "intranet", 8443}}));
  const std::pair<const char*, bool> cases[] = {
      {"https://app.example.com", true},
      {"HTTPS://APP.EXAMPLE.COM", true},
      {"https://app.example.com:443", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]", true},
      {"https://intranet:8443", true},
      {"http://app.example.com", false},
      {"https://app.example.com:8443", false},
      {"https://app.example.com.evil.example", false},
      {"https://evil.example", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8081", false},
      {"https://intranet", false},
      {"null", false},
      {"", false},
      {"https://app.example.com/", false},
      {"https://app.example.com, https://app.example.com", false},
      {"https://app.example.com https://evil.example", false},
      {"https://user@app.example.com", false},
      {" https://app.example.com", false},
      {"https://app.example.com\r\n", false},
      {"file://", false},
      {"chrome-extension://abc", false},
  };
  for (const auto& [origin, expected] : cases) {
    EXPECT_EQ(OriginIsAllowed(allowed, origin), expected) << origin;
  }
  // An empty list allows no origin, the opposite of an empty ServedInterfaces, which serves
  // everything.
  EXPECT_FALSE(OriginIsAllowed({}, "https://app.example.com"));
  EXPECT_TRUE(AllowedOriginsOf(Settings{}).empty());
}

// Each bad entry follows a good one, which shows that a single bad entry refuses the whole setting
// and that the message quotes only that entry. A trailing slash is an error here, though
// PublicBaseUrl accepts it.
TEST(AllowedOriginsTest, AnEntryThatIsNoOriginIsAnError) {
  for (const char* entry :
       {"null", "*", "app.example.com", "https://", "https://app.example.com/",
        "https://app.example.com/path", "ftp://app.example.com", "https://user@app.example.com",
        "https://app.example.com:", "https://app.example.com:99999", "https://app.example.com?x",
        "https://[::1", "https:/app.example.com"}) {
    Settings settings;
    settings.allowed_origins = std::string("https://fine.example ") + entry;
    EXPECT_EQ(ErrorOf([&] { (void)AllowedOriginsOf(settings); }),
              std::string("AllowedOrigins: '") + entry +
                  "' is not an origin of the form http://host[:port] or https://host[:port]");
  }
}

// Scheme and host are lower-cased, but the path keeps its case and its percent escapes. A port is
// dropped only if it is the default of its own scheme, so http keeps ":443". All trailing slashes
// go: "/%7Eg//" becomes "/%7Eg". Blank stays empty and is no error.
TEST(PublicBaseUrlTest, ValidUrlsAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  ", ""},
      {"https://shop.example.com", "https://shop.example.com"},
      {"https://shop.example.com/", "https://shop.example.com"},
      {"HTTPS://Shop.Example.COM:443/Pedidos/", "https://shop.example.com/Pedidos"},
      {"http://shop.example.com:80", "http://shop.example.com"},
      {"http://shop.example.com:443", "http://shop.example.com:443"},
      {"https://shop.example.com:8443/a/b-c_d.e~f/%7Eg//",
       "https://shop.example.com:8443/a/b-c_d.e~f/%7Eg"},
      {" http://[::1]:8080/x ", "http://[::1]:8080/x"},
  };
  for (const auto& [value, url] : cases) {
    Settings settings;
    settings.public_base_url = value;
    EXPECT_EQ(PublicBaseUrlOf(settings), url) << value;
  }
}

// Unlike AllowedOrigins this is one value, so a space inside it is an error and the message quotes
// the value whole. A percent sign needs two hex digits after it, which "%zz" and "%4" lack.
TEST(PublicBaseUrlTest, AnythingElseIsAnError) {
  for (const char* value :
       {"shop.example.com", "ftp://shop.example.com", "https://", "https:///path",
        "https://user@shop.example.com", "https://user:pw@shop.example.com/",
        "https://shop.example.com:/x", "https://shop.example.com:70000",
        "https://shop.example.com/x?y=1", "https://shop.example.com/#top",
        "https://shop.example.com/a b", "https://shop.example.com/a\"b",
        "https://shop.example.com/<x>", "https://shop.example.com/%zz",
        "https://shop.example.com/%4", "https://shop example.com", "https://shop.example.com\\x",
        "javascript:alert(1)", "https://[::1/x"}) {
    Settings settings;
    settings.public_base_url = value;
    EXPECT_EQ(ErrorOf([&] { (void)PublicBaseUrlOf(settings); }),
              std::string("PublicBaseUrl: '") + value +
                  "' is not an http or https URL of the form scheme://host[:port][/path] "
                  "(no user, query or fragment)");
  }
}

// Keys in the settings text match without regard to case. The environment is applied second and
// replaces what the text set.
TEST(AccessSettingsTest, FileAndEnvironmentNamesAndLoadingChecksThem) {
  Settings settings;
  ApplySettingsText(
      "servedinterfaces = Ifuncoes\nALLOWEDORIGINS = https://a.example\n"
      "PublicBaseUrl = https://b.example/p\n",
      "f", settings);
  EXPECT_EQ(settings.served_interfaces, "Ifuncoes");
  EXPECT_EQ(settings.allowed_origins, "https://a.example");
  EXPECT_EQ(settings.public_base_url, "https://b.example/p");
  // A lookup function takes the place of the real environment here, so the process's own variables
  // play no part until the LoadSettings checks.
  ApplyEnvironment(
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "PEDIDOS_SERVEDINTERFACES") return "IDMPedidos";
        // An empty value counts as set and clears the origin given in the text; nullopt is the
        // answer for a variable that is not set.
        if (name == "PEDIDOS_ALLOWEDORIGINS") return "";
        if (name == "PEDIDOS_PUBLICBASEURL") return "http://c.example";
        return std::nullopt;
      },
      settings);
  EXPECT_EQ(settings.served_interfaces, "IDMPedidos");
  EXPECT_EQ(settings.allowed_origins, "");
  EXPECT_EQ(settings.public_base_url, "http://c.example");
  // The leading newline in the expected text ties the match to the start of a line, and an empty
  // setting is still printed.
  const std::string description = DescribeSettings(settings);
  EXPECT_NE(description.find("\nServedInterfaces = IDMPedidos\nAllowedOrigins = \n"
                             "PublicBaseUrl = http://c.example\n"),
            std::string::npos)
      << description;

  // LoadSettings refuses settings that CheckAccessSettings refuses.
  ASSERT_EQ(setenv("PEDIDOS_SETTINGS", "/dev/null", 1), 0);
  ASSERT_EQ(setenv("PEDIDOS_SERVEDINTERFACES", "Ifuncoes IDMPedido", 1), 0);
  EXPECT_EQ(ErrorOf([] { (void)LoadSettings(); }),
            "ServedInterfaces: unknown interface 'IDMPedido' (the service publishes IAppServer, "
            "IAppServerSOAP, IDMPedidos, Ifuncoes, IWSDLPublish)");
  // A valid value replaces the refused one before the next variable is tried, so each LoadSettings
  // call meets exactly one bad setting and the error can only come from that one.
  ASSERT_EQ(setenv("PEDIDOS_SERVEDINTERFACES", "Ifuncoes", 1), 0);
  ASSERT_EQ(setenv("PEDIDOS_ALLOWEDORIGINS", "null", 1), 0);
  EXPECT_EQ(ErrorOf([] { (void)LoadSettings(); }),
            "AllowedOrigins: 'null' is not an origin of the form http://host[:port] or "
            "https://host[:port]");
  ASSERT_EQ(unsetenv("PEDIDOS_ALLOWEDORIGINS"), 0);
  ASSERT_EQ(setenv("PEDIDOS_PUBLICBASEURL", "https://x.example/?q", 1), 0);
  EXPECT_EQ(ErrorOf([] { (void)LoadSettings(); }),
            "PublicBaseUrl: 'https://x.example/?q' is not an http or https URL of the form "
            "scheme://host[:port][/path] (no user, query or fragment)");
  ASSERT_EQ(unsetenv("PEDIDOS_PUBLICBASEURL"), 0);
  // With the bad values gone the same call succeeds, so the errors above came from the values and
  // not from the setup.
  EXPECT_EQ(LoadSettings().served_interfaces, "Ifuncoes");
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // run after this one.
  ASSERT_EQ(unsetenv("PEDIDOS_SERVEDINTERFACES"), 0);
  ASSERT_EQ(unsetenv("PEDIDOS_SETTINGS"), 0);
}

}  // namespace
}  // namespace pedidos
