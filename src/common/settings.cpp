/*
 * Builds the program's settings from a file and the environment, and turns their raw text into
 * checked values. LoadSettings picks the file, applies its lines, lets environment variables
 * override them and then checks the access settings. One descriptor table drives the file parser,
 * the environment pass and the printed description, so the three accept and show the same names.
 * The settings stay strings; functions such as ServedInterfacesOf and MaxPacketSizeOf parse them
 * anew at each call and throw ESettingsError for text they cannot accept.
 */
#include "common/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/ascii_text.h"
#include "common/host_syntax.h"
#include "common/percent_decoding.h"

namespace pedidos {
namespace {

constexpr std::string_view kDefaultSettingsFile = "/etc/pedidos/pedidos.conf";

// The result points into the static descriptor table, so it stays valid after the call; null means
// that no setting has this name in any letter case.
const SettingDescriptor* FindSetting(std::string_view name) {
  for (const auto& descriptor : SettingDescriptors()) {
    if (EqualsIgnoreAsciiCase(descriptor.name, name)) {
      return &descriptor;
    }
  }
  return nullptr;
}

// The items of a list setting: pieces separated by commas and/or blanks.
std::vector<std::string_view> ListItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", \t\r\n", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // Two separators in a row leave an empty piece, which is dropped: "a, b" gives "a" and "b",
    // and a text of separators alone gives no items. The items are views into `text`, which must
    // outlive them.
    if (stop > at) items.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  return items;
}

// Splits "scheme://rest" for the schemes http and https; the scheme in lower
// case and the rest, or nullopt.
std::optional<std::pair<std::string, std::string_view>> SplitWebScheme(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string scheme = AsciiLowercase(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return std::pair{std::move(scheme), text.substr(separator + 3)};
}

// Expects a scheme that SplitWebScheme has let through, in lower case; whatever is not "https"
// gets 80.
int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  // The name is copied because getenv needs a terminating NUL, which a string_view does not
  // promise. A variable set to nothing yields an empty string, not nullopt, and so still overrides
  // a setting.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

const std::vector<SettingDescriptor>& SettingDescriptors() {
  // Each row holds the name in the file, the environment variable, whether the value is secret,
  // and the member that receives it. A secret row keeps its value out of DescribeSettings.
  static const std::vector<SettingDescriptor> descriptors = {
      {"Database", "PEDIDOS_DATABASE", false, &Settings::database},
      {"User_Name", "PEDIDOS_USER_NAME", false, &Settings::user_name},
      {"Password", "PEDIDOS_PASSWORD", true, &Settings::password},
      {"ChaveCriptografia", "PEDIDOS_CHAVECRIPTOGRAFIA", true, &Settings::cipher_key},
      {"TargetNamespace", "PEDIDOS_TARGETNAMESPACE", false, &Settings::target_namespace},
      {"TypesNamespace", "PEDIDOS_TYPESNAMESPACE", false, &Settings::types_namespace},
      {"AppServerNamespace", "PEDIDOS_APPSERVERNAMESPACE", false, &Settings::app_server_namespace},
      {"AnsiCodePage", "PEDIDOS_ANSICODEPAGE", false, &Settings::ansi_code_page},
      {"PublishLocationAsSecure", "PEDIDOS_PUBLISHLOCATIONASSECURE", false,
       &Settings::publish_location_as_secure},
      {"CharsetInContentType", "PEDIDOS_CHARSETINCONTENTTYPE", false,
       &Settings::charset_in_content_type},
      {"MaxPacketSize", "PEDIDOS_MAXPACKETSIZE", false, &Settings::max_packet_size},
      {"KeptAttachments", "PEDIDOS_KEPTATTACHMENTS", false, &Settings::kept_attachments},
      {"ServedInterfaces", "PEDIDOS_SERVEDINTERFACES", false, &Settings::served_interfaces},
      {"AllowedOrigins", "PEDIDOS_ALLOWEDORIGINS", false, &Settings::allowed_origins},
      {"PublicBaseUrl", "PEDIDOS_PUBLICBASEURL", false, &Settings::public_base_url},
  };
  return descriptors;
}

// Lines take effect in order, so the last of several lines for one setting wins. When a line is
// refused, the settings of the lines before it have already been changed.
void ApplySettingsText(std::string_view text, std::string_view origin, Settings& settings) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end), kSpacesTabsAndLineBreaks);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    // A comment mark counts only at the start of a line: "Password = a#b" keeps the whole "a#b".
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first '=' separates, so a value may contain more of them: "Password = a=b" sets
    // "a=b".
    const auto equals = line.find('=');
    const std::string where = std::string(origin) + ":" + std::to_string(line_number);
    if (equals == std::string_view::npos) {
      throw ESettingsError(where + ": expected 'Name = value'");
    }
    const std::string_view name = Trim(line.substr(0, equals), kSpacesTabsAndLineBreaks);
    const SettingDescriptor* descriptor = FindSetting(name);
    if (descriptor == nullptr) {
      throw ESettingsError(where + ": unknown setting '" + std::string(name) + "'");
    }
    // An empty value is stored as well and replaces the default.
    settings.*(descriptor->member) =
        std::string(Trim(line.substr(equals + 1), kSpacesTabsAndLineBreaks));
  }
}

void ApplyEnvironment(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                      Settings& settings) {
  for (const auto& descriptor : SettingDescriptors()) {
    if (auto value = lookup(descriptor.environment_variable)) {
      settings.*(descriptor.member) = std::move(*value);
    }
  }
}

Settings LoadSettings() {
  Settings settings;
  std::string path;
  bool named = false;
  // An empty PEDIDOS_SETTINGS counts as unset and leads to the default file.
  if (auto variable = ProcessEnvironment("PEDIDOS_SETTINGS"); variable && !variable->empty()) {
    path = *variable;
    named = true;
  } else {
    // The default file counts when it exists; one that exists and cannot be
    // read is an error with its reason, never a silent fallback to the
    // defaults.
    struct stat file {};
    if (::stat(std::string(kDefaultSettingsFile).c_str(), &file) == 0) {
      path = std::string(kDefaultSettingsFile);
    }
  }
  if (!path.empty()) {
    const auto unreadable = [&](const std::string& reason) {
      return ESettingsError("Cannot read the settings file " + path +
                            (named ? " (named by PEDIDOS_SETTINGS)" : std::string()) + ": " +
                            reason);
    };
    struct stat file {};
    // A path named by the variable has not been looked at yet, so unlike the default file it may
    // be absent, which is an error here.
    if (::stat(path.c_str(), &file) != 0) throw unreadable(std::strerror(errno));
    // Opening a folder for reading can succeed on Linux, so it is ruled out before the stream is
    // opened.
    if (S_ISDIR(file.st_mode)) throw unreadable("it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw unreadable(std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw unreadable("read error");
    ApplySettingsText(text.str(), path, settings);
    settings.file = path;
    // A database file named relative to the settings file is found beside
    // it, wherever the program runs from: a copied folder with its settings
    // uses its own database, never the one its settings were written for.
    const std::string& database = settings.database;
    // Only a relative name with a '/' in it is moved: with /srv/a/pedidos.conf, "db/x" becomes
    // "/srv/a/db/x". A bare name, an absolute path and anything with a ':' stay as written.
    if (!database.empty() && database.find(':') == std::string::npos && database.front() != '/' &&
        database.find('/') != std::string::npos) {
      settings.database =
          (std::filesystem::absolute(path).parent_path() / database).lexically_normal().string();
    }
  }
  // This comes after the step above, so a database named by the environment is taken as it stands
  // and not moved beside the settings file. It comes before the check, so that a variable can
  // replace a faulty access setting of the file.
  ApplyEnvironment(ProcessEnvironment, settings);
  CheckAccessSettings(settings);
  return settings;
}

std::string SettingsFileNote(const Settings& settings) {
  if (!settings.file.empty()) return {};
  return " (no settings file was read: PEDIDOS_SETTINGS is not set and " +
         std::string(kDefaultSettingsFile) + " does not exist)";
}

std::string MissingSettingNote(const Settings& settings, std::string_view message) {
  // The settings without which nothing works and that have no default.
  const bool missing = message == "Missing Database property" ||
                       message.starts_with("Database: the setting is empty") ||
                       message.starts_with("ChaveCriptografia: the cipher key is empty");
  return missing ? SettingsFileNote(settings) : std::string();
}

bool ServedInterfaceList::Serves(std::string_view name) const {
  if (all) return true;
  for (const std::string& served : names) {
    if (EqualsIgnoreAsciiCase(served, name)) return true;
  }
  return false;
}

// An empty setting and a lone "*" return before `all` is cleared. Names are matched in any letter
// case but stored in the spelling of kServableInterfaces.
ServedInterfaceList ServedInterfacesOf(const Settings& settings) {
  const std::vector<std::string_view> items = ListItems(settings.served_interfaces);
  ServedInterfaceList list;
  if (items.empty() || (items.size() == 1 && items.front() == "*")) return list;
  list.all = false;
  for (const std::string_view item : items) {
    if (item == "*") {
      throw ESettingsError(
          "ServedInterfaces: '*' stands for every interface and cannot be listed with names");
    }
    const std::string_view* known = nullptr;
    for (const std::string_view& name : kServableInterfaces) {
      if (EqualsIgnoreAsciiCase(name, item)) known = &name;
    }
    if (known == nullptr) {
      std::string names;
      for (const std::string_view name : kServableInterfaces) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      throw ESettingsError("ServedInterfaces: unknown interface '" + std::string(item) +
                           "' (the service publishes " + names + ")");
    }
    // Leaves out duplicates. This relies on `all` being false by now; otherwise Serves would
    // answer true for each name and none would be added.
    if (!list.Serves(*known)) list.names.emplace_back(*known);
  }
  return list;
}

std::optional<WebOrigin> ParseWebOrigin(std::string_view text) {
  auto split = SplitWebScheme(text);
  if (!split) return std::nullopt;
  const std::optional<HostAndPort> authority = SplitHostAndPort(split->second);
  if (!authority) return std::nullopt;
  WebOrigin origin;
  origin.port = authority->port.value_or(DefaultPort(split->first));
  origin.scheme = std::move(split->first);
  origin.host = AsciiLowercase(authority->host);
  return origin;
}

// One malformed item refuses the whole list. An empty setting gives an empty list, with which
// OriginIsAllowed answers false to each origin.
std::vector<WebOrigin> AllowedOriginsOf(const Settings& settings) {
  std::vector<WebOrigin> origins;
  for (const std::string_view item : ListItems(settings.allowed_origins)) {
    std::optional<WebOrigin> origin = ParseWebOrigin(item);
    if (!origin) {
      throw ESettingsError("AllowedOrigins: '" + std::string(item) +
                           "' is not an origin of the form http://host[:port] or "
                           "https://host[:port]");
    }
    origins.push_back(std::move(*origin));
  }
  return origins;
}

bool OriginIsAllowed(const std::vector<WebOrigin>& allowed, std::string_view origin_header) {
  // The header goes through the same parser as the list, so letter case and a spelled-out default
  // port make no difference. A header that is no web origin, such as "null", is refused.
  const std::optional<WebOrigin> origin = ParseWebOrigin(origin_header);
  if (!origin) return false;
  for (const WebOrigin& entry : allowed) {
    if (entry == *origin) return true;
  }
  return false;
}

std::string PublicBaseUrlOf(const Settings& settings) {
  const std::string_view text = Trim(settings.public_base_url, kSpacesTabsAndLineBreaks);
  if (text.empty()) return {};
  const auto refuse = [&] {
    return ESettingsError("PublicBaseUrl: '" + settings.public_base_url +
                          "' is not an http or https URL of the form scheme://host[:port][/path] "
                          "(no user, query or fragment)");
  };
  auto split = SplitWebScheme(text);
  if (!split) throw refuse();
  const std::string_view rest = split->second;
  const std::size_t slash = rest.find('/');
  const std::optional<HostAndPort> authority = SplitHostAndPort(rest.substr(0, slash));
  if (!authority) throw refuse();
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Escapes are checked but kept undecoded. A '?' or '#' in the path is neither plain nor an
  // escape, so a query or fragment is refused here.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool plain =
        IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) continue;
    if (PercentEscapeAt(path, i) < 0) throw refuse();
    i += 2;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string url = split->first + "://" + AsciiLowercase(authority->host);
  if (authority->port && *authority->port != DefaultPort(split->first)) {
    url += ':' + std::to_string(*authority->port);
  }
  url += path;
  return url;
}

// Runs the parsers only for their exceptions, so that a faulty list or URL stops LoadSettings.
// MaxPacketSize and KeptAttachments are not among them; their errors appear when their own
// functions are called.
void CheckAccessSettings(const Settings& settings) {
  static_cast<void>(ServedInterfacesOf(settings));
  static_cast<void>(AllowedOriginsOf(settings));
  static_cast<void>(PublicBaseUrlOf(settings));
}

// Any other text, the empty one and misspellings included, counts as false without an error.
bool SettingIsTrue(std::string_view value) {
  value = Trim(value, kSpacesTabsAndLineBreaks);
  for (std::string_view yes : {"true", "yes", "on", "1"}) {
    if (EqualsIgnoreAsciiCase(value, yes)) {
      return true;
    }
  }
  return false;
}

namespace {

// `text` as a whole number from `min` to `max`: decimal digits only, blanks
// around them ignored; nullopt otherwise.
std::optional<std::int64_t> WholeNumberIn(std::string_view text, std::int64_t min,
                                          std::int64_t max) {
  text = Trim(text, kSpacesTabsAndLineBreaks);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    // Testing `value` before it grows stops a long number early: with a `max` of 100, "12345" ends
    // at the '4', when the value is 123. So it never exceeds ten times `max` plus 9, which must
    // fit in 64 bits. Signs are refused as non-digits.
    if (c < '0' || c > '9' || value > max) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The loop does not test the value after the last digit, so "123" with a `max` of 100 is caught
  // only here.
  if (value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::size_t MaxPacketSizeOf(const Settings& settings) {
  const std::optional<std::int64_t> value =
      WholeNumberIn(settings.max_packet_size, kMinMaxPacketSize, kMaxMaxPacketSize);
  if (!value) {
    throw ESettingsError("MaxPacketSize: '" + settings.max_packet_size +
                         "' is not a number of bytes from " + std::to_string(kMinMaxPacketSize) +
                         " to " + std::to_string(kMaxMaxPacketSize));
  }
  return static_cast<std::size_t>(*value);
}

std::size_t KeptAttachmentsOf(const Settings& settings) {
  // Zero is a valid number here, while an empty setting is an error.
  const std::optional<std::int64_t> value =
      WholeNumberIn(settings.kept_attachments, 0, kMaxKeptAttachments);
  if (!value) {
    throw ESettingsError("KeptAttachments: '" + settings.kept_attachments +
                         "' is not a whole number from 0 to " +
                         std::to_string(kMaxKeptAttachments));
  }
  return static_cast<std::size_t>(*value);
}

std::string DescribeSettings(const Settings& settings) {
  std::string out;
  for (const auto& descriptor : SettingDescriptors()) {
    const std::string& value = settings.*(descriptor.member);
    out += descriptor.name;
    out += " = ";
    // For a secret, only whether it is set is shown, which still reveals a forgotten key or
    // password.
    if (descriptor.secret) {
      out += value.empty() ? "(empty)" : "(set)";
    } else {
      out += value;
    }
    out += '\n';
  }
  return out;
}

}  // namespace pedidos
