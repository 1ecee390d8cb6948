// Deployment settings of the service: where the orders database is, who the
// service is to it, the key shared with clients for enciphered arguments, the
// namespaces the service publishes, the largest data packet it builds, which
// interfaces it serves, which web origins may call it and the address it
// publishes.
//
// Settings come from a settings file and from environment variables; a variable
// that is set wins over the file. The file holds one "Name = value" per line;
// blank lines and lines starting with '#' or ';' are ignored. Each setting's
// variable is PEDIDOS_ followed by its name in upper case (PEDIDOS_DATABASE,
// PEDIDOS_CHAVECRIPTOGRAFIA, ...). The file is the one PEDIDOS_SETTINGS names,
// else /etc/pedidos/pedidos.conf when it exists.
//
// Secrets (the database password and the cipher key) are never printed: the
// description of the settings shows them as "(set)" or "(empty)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  // Firebird connection string: a plain file path opens the embedded engine,
  // "host:path" (or "host/port:path") goes through a server.
  std::string database;
  std::string user_name = "sysdba";
  std::string password;
  // ChaveCriptografia: at least one character, every code below 256.
  std::string cipher_key;
  // Namespace of the published service description.
  std::string target_namespace = "http://example.org/pedidos/";
  // Namespace of the platform's own SOAP types (variant arrays and the like).
  std::string types_namespace = "urn:example.org:pedidos-types";
  // Namespace of the application-server interfaces (IAppServerSOAP, IAppServer).
  std::string app_server_namespace = "urn:example.org:pedidos-appserver";
  // Single-byte code page of the service's text.
  std::string ansi_code_page = "1252";
  // "True" when the service is reached through a TLS-terminating proxy: the
  // addresses it publishes (service page, WSDL, WS-Inspection) then begin
  // with https:// and leave out the port only when it is 443.
  std::string publish_location_as_secure = "False";
  // "True": SOAP answers and faults name their encoding in the content type,
  // text/xml; charset="utf-8" (clients that follow the old rules for
  // text/xml would otherwise read the UTF-8 body as US-ASCII); otherwise
  // the bare text/xml.
  std::string charset_in_content_type = "True";
  // MaxPacketSize: the largest data packet, in bytes, that one provider call
  // builds (see MaxPacketSizeOf).
  std::string max_packet_size = "67108864";
  // KeptAttachments: how many database attachments the instance keeps open
  // for its calls (see KeptAttachmentsOf); 0: an attachment of its own for
  // every connection.
  std::string kept_attachments = "0";
  // ServedInterfaces: the interfaces this instance publishes and answers
  // (see ServedInterfacesOf); empty or "*" for all.
  std::string served_interfaces;
  // AllowedOrigins: the web origins whose pages may call the service (see
  // AllowedOriginsOf); empty: none.
  std::string allowed_origins;
  // PublicBaseUrl: the base of every address the service publishes (see
  // PublicBaseUrlOf); empty: built from each request.
  std::string public_base_url;

  // Not a setting: the settings file LoadSettings read, empty when it read
  // none (the settings then come from the defaults and the environment).
  std::string file;
};

// Bounds of MaxPacketSize: 64 KiB at least (a smaller value is most likely a
// size meant in other units, and would refuse every useful fetch), and no more
// than the largest byte array a variant carries.
inline constexpr std::int64_t kDefaultMaxPacketSize = 64 * 1024 * 1024;
inline constexpr std::int64_t kMinMaxPacketSize = 64 * 1024;
inline constexpr std::int64_t kMaxMaxPacketSize = 2147483647;

// MaxPacketSize as a number of bytes: decimal digits only (blanks around them
// ignored), from kMinMaxPacketSize to kMaxMaxPacketSize. Fails with
// ESettingsError "MaxPacketSize: '<value>' is not a number of bytes from 65536
// to 2147483647" otherwise.
[[nodiscard]] std::size_t MaxPacketSizeOf(const Settings& settings);

// KeptAttachments as a count: decimal digits only (blanks around them
// ignored), from 0 to kMaxKeptAttachments. Fails with ESettingsError
// "KeptAttachments: '<value>' is not a whole number from 0 to 1000"
// otherwise. 0 gives every orders data module (each IDMPedidos call and each
// database step of an order function) an attachment of its own, made for it
// and detached after it; N > 0 keeps up to N attachments open on the
// database, each handed to one call at a time (see data/attachment_pool.h).
inline constexpr std::int64_t kMaxKeptAttachments = 1000;
[[nodiscard]] std::size_t KeptAttachmentsOf(const Settings& settings);

// The interfaces a ServedInterfaces list may name, which are all the
// interfaces the service publishes. The orders data module answers under
// three of them, IDMPedidos, IAppServerSOAP and IAppServer: each is a door of
// its own to the same providers, so a list opens only the doors it names, and
// a list naming none of the three reaches no provider by any path, SOAP
// action or namespace. IWSDLPublish is the SOAP door to the description; the
// description pages over HTTP are there whatever the list. Either way, only
// the served interfaces are described.
inline constexpr std::string_view kServableInterfaces[] = {
    "IAppServer", "IAppServerSOAP", "IDMPedidos", "Ifuncoes", "IWSDLPublish"};

// ServedInterfaces, read: `all` for an empty value or "*", else the named
// interfaces, each once, spelt as in kServableInterfaces.
struct ServedInterfaceList {
  bool all = true;
  std::vector<std::string> names;

  // Whether the interface named `name` (letter case ignored) is served.
  [[nodiscard]] bool Serves(std::string_view name) const;
};

// ServedInterfaces as a list: names separated by commas and/or blanks,
// compared without regard to case. Fails with ESettingsError
//   "ServedInterfaces: unknown interface '<name>' (the service publishes
//    IAppServer, IAppServerSOAP, IDMPedidos, Ifuncoes, IWSDLPublish)"
//   "ServedInterfaces: '*' stands for every interface and cannot be listed
//    with names"
[[nodiscard]] ServedInterfaceList ServedInterfacesOf(const Settings& settings);

// A web origin: scheme and host in lower case, the port always given (80 for
// http, 443 for https when the text names none).
struct WebOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// "http://host[:port]" or "https://host[:port]" (scheme and host in any case,
// host[:port] as SplitHostAndPort takes it), nothing before or after; nullopt
// for any other text, "null" included.
[[nodiscard]] std::optional<WebOrigin> ParseWebOrigin(std::string_view text);

// AllowedOrigins as a list: origins separated by commas and/or blanks.
// Fails with ESettingsError "AllowedOrigins: '<entry>' is not an origin of
// the form http://host[:port] or https://host[:port]".
[[nodiscard]] std::vector<WebOrigin> AllowedOriginsOf(const Settings& settings);

// Whether an Origin header value names one of `allowed`. A value that is not
// a single origin ("null", two origins joined, a path) never does.
[[nodiscard]] bool OriginIsAllowed(const std::vector<WebOrigin>& allowed,
                                   std::string_view origin_header);

// PublicBaseUrl as the base of published addresses: empty when the setting
// is; else "http" or "https", "://", host[:port] (as SplitHostAndPort takes
// it) and an optional path prefix of letters, digits, "-._~/" and %XX
// escapes, with scheme and host in lower case, a default port and trailing
// slashes left out. Fails with ESettingsError "PublicBaseUrl: '<value>' is
// not an http or https URL of the form scheme://host[:port][/path] (no user,
// query or fragment)".
[[nodiscard]] std::string PublicBaseUrlOf(const Settings& settings);

// Checks ServedInterfaces, AllowedOrigins and PublicBaseUrl; fails with the
// first one's ESettingsError. LoadSettings runs it, so no program starts on
// settings that would open more than they say.
void CheckAccessSettings(const Settings& settings);

// True for "True", "Yes", "On" or "1" (letter case ignored), false otherwise.
[[nodiscard]] bool SettingIsTrue(std::string_view value);

// One entry of the settings table: the name as written in the file, the
// environment variable, whether it is a secret, and its member.
struct SettingDescriptor {
  std::string_view name;
  std::string_view environment_variable;
  bool secret;
  std::string Settings::*member;
};

// All settings, each once, in the order DescribeSettings lists them: the
// database connection first, then the cipher key, the namespaces and the limits.
[[nodiscard]] const std::vector<SettingDescriptor>& SettingDescriptors();

// Reads a settings file's text into `settings`. Fails with ESettingsError naming
// the line for a line without '=' or an unknown setting name (names compare
// without regard to case).
void ApplySettingsText(std::string_view text, std::string_view origin, Settings& settings);

// Applies every PEDIDOS_* variable that `lookup` reports as set.
void ApplyEnvironment(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                      Settings& settings);

// Loads the settings as the service does: defaults, then the settings file (if
// any), then the process environment. The file is the one PEDIDOS_SETTINGS
// names, else /etc/pedidos/pedidos.conf when it exists. A Database in the file
// that is a relative file path (no colon, a slash, not leading:
// "./pedidos.fdb", "data/pedidos.fdb") is taken relative to the file's
// folder; a bare name stays an alias of the engine. Fails with
// ESettingsError "Cannot read the settings file PATH: REASON" (with "(named
// by PEDIDOS_SETTINGS)" after the path when the variable named it) when the
// file cannot be read (missing when named, unreadable, a folder), when it
// holds a bad line, and when CheckAccessSettings fails.
[[nodiscard]] Settings LoadSettings();

// " (no settings file was read: PEDIDOS_SETTINGS is not set and
// /etc/pedidos/pedidos.conf does not exist)" when `settings` came from no
// file, else empty: for the messages of a missing setting, whose cause is
// then most likely the missing file.
[[nodiscard]] std::string SettingsFileNote(const Settings& settings);
// SettingsFileNote for the message of a failure for want of a setting that
// has no default (an empty Database or ChaveCriptografia, "Missing Database
// property"), else empty.
[[nodiscard]] std::string MissingSettingNote(const Settings& settings, std::string_view message);

// The settings as "Name = value" lines with secrets masked; safe to print.
[[nodiscard]] std::string DescribeSettings(const Settings& settings);

}  // namespace pedidos
