#include "common/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace pedidos {
namespace {

constexpr std::string_view kDefaultSettingsFile = "/etc/pedidos/pedidos.conf";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

const SettingDescriptor* FindSetting(std::string_view name) {
  for (const auto& descriptor : SettingDescriptors()) {
    if (descriptor.name.size() == name.size() &&
        strncasecmp(descriptor.name.data(), name.data(), name.size()) == 0) {
      return &descriptor;
    }
  }
  return nullptr;
}

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

const std::vector<SettingDescriptor>& SettingDescriptors() {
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
      {"MaxPacketSize", "PEDIDOS_MAXPACKETSIZE", false, &Settings::max_packet_size},
  };
  return descriptors;
}

void ApplySettingsText(std::string_view text, std::string_view origin, Settings& settings) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto equals = line.find('=');
    const std::string where = std::string(origin) + ":" + std::to_string(line_number);
    if (equals == std::string_view::npos) {
      throw ESettingsError(where + ": expected 'Name = value'");
    }
    const std::string_view name = Trim(line.substr(0, equals));
    const SettingDescriptor* descriptor = FindSetting(name);
    if (descriptor == nullptr) {
      throw ESettingsError(where + ": unknown setting '" + std::string(name) + "'");
    }
    settings.*(descriptor->member) = std::string(Trim(line.substr(equals + 1)));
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
  if (auto named = ProcessEnvironment("PEDIDOS_SETTINGS"); named && !named->empty()) {
    path = *named;
  } else if (std::ifstream probe{std::string(kDefaultSettingsFile)}; probe.good()) {
    path = std::string(kDefaultSettingsFile);
  }
  if (!path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ESettingsError("Cannot read the settings file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    ApplySettingsText(text.str(), path, settings);
  }
  ApplyEnvironment(ProcessEnvironment, settings);
  return settings;
}

bool SettingIsTrue(std::string_view value) {
  value = Trim(value);
  for (std::string_view yes : {"true", "yes", "on", "1"}) {
    if (value.size() == yes.size() && strncasecmp(value.data(), yes.data(), yes.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::size_t MaxPacketSizeOf(const Settings& settings) {
  const std::string_view text = Trim(settings.max_packet_size);
  std::int64_t value = 0;
  bool valid = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9' || value > kMaxMaxPacketSize) {
      valid = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!valid || value < kMinMaxPacketSize || value > kMaxMaxPacketSize) {
    throw ESettingsError("MaxPacketSize: '" + settings.max_packet_size +
                         "' is not a number of bytes from " + std::to_string(kMinMaxPacketSize) +
                         " to " + std::to_string(kMaxMaxPacketSize));
  }
  return static_cast<std::size_t>(value);
}

std::string DescribeSettings(const Settings& settings) {
  std::string out;
  for (const auto& descriptor : SettingDescriptors()) {
    const std::string& value = settings.*(descriptor.member);
    out += descriptor.name;
    out += " = ";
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
