/*
 * Turns the command line into a ServerOptions, an error text, or a request for the help or the
 * version. ParseServerCommandLine reads the arguments as pairs of option and value and either
 * passes the value to a helper such as ParseInteger or ParseSeconds or checks it in place. A bad
 * value is reported by throwing std::invalid_argument, which the one catch block turns into
 * result.error. The settings gather in a local object that moves into the result only after the
 * last check, so a failed parse hands out no half-filled settings.
 */
#include "frontend/server_options.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace pedidos {
namespace {

// Nothing in the parser reads this text. When a default, a limit or an option changes, the words
// here have to be changed by hand as well.
constexpr const char* kUsage =
    "Usage: pedidos-httpd [OPTIONS]\n"
    "\n"
    "Serves HTTP/1.1 and hands every request to an extension library (by default\n"
    "pedidos.so beside this program, else the installed one).\n"
    "\n"
    "Options:\n"
    "  --extension PATH         extension library to load\n"
    "  --listen ADDR            address to listen on (default 127.0.0.1)\n"
    "  --port N                 port to listen on, 0 for any free port (default 8080)\n"
    "  --script-name /NAME      mount the extension under /NAME (default: the root)\n"
    "  --threads N              network threads (default 4; the extension runs requests on its "
    "own)\n"
    "  --max-connections N      connections open at once; more get 503 (default 1024)\n"
    "  --max-connections-per-client N\n"
    "                           connections one client address (IPv6: one /64) may hold open;\n"
    "                           more get 503 (default 64)\n"
    "  --trusted-proxy ADDR[/BITS]|loopback|none\n"
    "                           addresses whose connections are not limited per client; repeat\n"
    "                           for more; the first one given replaces the default (loopback)\n"
    "  --max-body-size BYTES    largest request body; larger ones get 413 (default 16777216)\n"
    "  --max-header-size BYTES  largest request line and header fields; 431 beyond (default "
    "16384)\n"
    "  --preread-size BYTES     body bytes each connection buffers in memory of its own (default "
    "49152)\n"
    "  --max-body-memory BYTES  memory for the rest of the bodies being received or served, all\n"
    "                           connections together; a body that does not fit gets 503\n"
    "                           (default 268435456, at least --max-body-size)\n"
    "  --idle-timeout SECONDS   close keep-alive connections idle this long (default 30)\n"
    "  --read-timeout SECONDS   limit for a request header and each wait for body bytes (default "
    "30)\n"
    "  --min-body-rate BYTES    least body bytes per second, averaged over each read timeout;\n"
    "                           slower bodies end the request with 408 (default 500)\n"
    "  --max-body-time SECONDS  limit for a whole body, from the end of its header; 408 beyond\n"
    "                           (default 60)\n"
    "  --write-timeout SECONDS  limit for each wait for the client to take response bytes (default "
    "30)\n"
    "  --shutdown-timeout SECONDS  time running requests get after SIGTERM or SIGINT (default "
    "120)\n"
    "  --drain-time SECONDS     after SIGTERM or SIGINT, how long connections already open may "
    "still\n"
    "                           bring a request (answered with Connection: close) before the idle\n"
    "                           ones are closed; 0 closes them at once (default 1)\n"
    "  --access-log PATH|-|off  common log format access log: a file, standard output (default) or "
    "none\n"
    "  --metrics-port N         serve Prometheus metrics at /metrics on this port, 0 for any free\n"
    "                           port (default: no metrics)\n"
    "  --metrics-listen ADDR    address of the metrics listener (default 127.0.0.1)\n"
    "  --help                   show this text\n"
    "  --version                show the version and the commit it was built from\n"
    "\n"
    "On start the bound URL (and the metrics URL) is printed; failures that clients see only as\n"
    "a failure result, a SOAP fault or an error page go to standard error, one line each.\n"
    "SIGTERM or SIGINT stops accepting, lets running requests finish and unloads the extension;\n"
    "the start and the stop are one line each on standard output, with the time they took.\n"
    "Exit codes: 0 success, 1 the server failed (an address in use, ...), 2 wrong arguments,\n"
    "3 the extension could not be loaded or refused to start (its reason is shown; for the\n"
    "service library a missing or invalid setting, named, or an embedded database that cannot\n"
    "be opened or is in use by another process).\n";

// Reads the whole text as one decimal number of the target type. An empty text, a leading '+' or
// space, and trailing characters as in "80x" are refused. A number too big for the type, such as
// 70000 for a 16-bit port, makes from_chars report an error and gives the same message, so it
// cannot wrap around to a small valid port.
template <typename Integer>
Integer ParseInteger(std::string_view option, std::string_view text, Integer low, Integer high) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw std::invalid_argument(std::string(option) + " takes a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                                std::string(text) + "'");
  }
  return value;
}

// An IPv4 or IPv6 address in numeric form.
std::string ParseAddress(std::string_view option, const std::string& text) {
  // The overload with an error code keeps make_address from throwing boost::system::system_error,
  // which the catch for std::invalid_argument in ParseServerCommandLine would not take. The parsed
  // address is dropped; the text goes on as it was given.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  if (ec || text.empty()) {
    throw std::invalid_argument(std::string(option) +
                                " takes a numeric IPv4 or IPv6 address, not '" + text + "'");
  }
  return text;
}

// Adds up whole milliseconds without floating point: "1.5" gives 1000 from the part before the dot
// and 500 from the part after it. The part before the dot may be at most 86400, one day.
std::chrono::milliseconds ParseSeconds(std::string_view option, std::string_view text,
                                       bool zero_allowed = false) {
  // Whole seconds, or a decimal fraction down to milliseconds ("0.5").
  const auto dot = text.find('.');
  // Without a dot the position is npos and substr takes the full text. An empty part before the
  // dot counts as zero, so ".5" is half a second, while "5." is refused below.
  const std::string_view whole = text.substr(0, dot);
  std::int64_t ms =
      ParseInteger<std::int64_t>(option, whole.empty() ? "0" : whole, 0, 86'400) * 1000;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 3) {
      throw std::invalid_argument(std::string(option) +
                                  " takes seconds with at most three decimals, not '" +
                                  std::string(text) + "'");
    }
    std::int64_t part = ParseInteger<std::int64_t>(option, fraction, 0, 999);
    // Scales the digits to thousandths: "5" is multiplied by ten twice and gives 500 ms, "05" once
    // and gives 50, and "005" stays 5.
    for (std::size_t i = fraction.size(); i < 3; ++i) part *= 10;
    ms += part;
  }
  // Tested on the sum, so "0.000" is refused like "0", while "0.001" passes.
  if (ms == 0 && !zero_allowed)
    throw std::invalid_argument(std::string(option) + " must be above zero");
  return std::chrono::milliseconds(ms);
}

}  // namespace

const char* ServerUsage() { return kUsage; }

// `args` holds the arguments without the program name, which would be refused as an unexpected
// argument. They are taken in order: a repeated option overwrites its earlier value, except
// --trusted-proxy, which builds a list, and the first bad argument ends the parse.
ParsedCommandLine ParseServerCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  ServerOptions options;
  bool trusted_proxies_given = false;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& option = args[i];
      if (option == "--help" || option == "-h") {
        // Returns at once, so what follows --help is not looked at, while an error before it is
        // still reported. The options read so far are discarded.
        result.show_help = true;
        return result;
      }
      if (option == "--version") {
        result.show_version = true;
        return result;
      }
      if (option.rfind("--", 0) != 0)
        throw std::invalid_argument("unexpected argument '" + option + "'");
      // A new option needs an entry here and a branch below. Without the entry it is refused
      // before its branch is reached; without the branch it ends at the throw that closes the
      // chain. Checking the name first also means that an unknown option in last place is reported
      // as unknown, not as lacking a value.
      static constexpr std::string_view kOptions[] = {
          "--extension",        "--listen",          "--port",
          "--script-name",      "--threads",         "--max-connections",
          "--max-body-size",    "--max-header-size", "--preread-size",
          "--idle-timeout",     "--read-timeout",    "--write-timeout",
          "--shutdown-timeout", "--access-log",      "--min-body-rate",
          "--metrics-port",     "--metrics-listen",  "--max-connections-per-client",
          "--trusted-proxy",    "--max-body-memory", "--max-body-time",
          "--drain-time"};
      bool known = false;
      for (std::string_view name : kOptions) known = known || option == name;
      if (!known) throw std::invalid_argument("unknown option '" + option + "'");
      if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
      // The next argument is the value whatever it looks like: "--extension --port" takes "--port"
      // as the path. The form "--port=80" is not split, so it has already been refused as an
      // unknown option.
      const std::string& value = args[++i];
      if (option == "--extension") {
        if (value.empty()) throw std::invalid_argument("--extension needs a path");
        options.extension_path = value;
      } else if (option == "--listen") {
        if (value.empty()) throw std::invalid_argument("--listen needs an address");
        options.listen_address = ParseAddress(option, value);
      } else if (option == "--metrics-listen") {
        options.metrics_listen_address = ParseAddress(option, value);
      } else if (option == "--metrics-port") {
        options.metrics_port = ParseInteger<std::uint16_t>(option, value, 0, 65535);
      } else if (option == "--port") {
        options.port = ParseInteger<std::uint16_t>(option, value, 0, 65535);
      } else if (option == "--script-name") {
        // Trailing slashes go first, so "/app/" becomes "/app" and "/" becomes the empty name,
        // which passes both checks. The messages quote the value as it was typed.
        std::string name = value;
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (!name.empty() && name.front() != '/') {
          throw std::invalid_argument("--script-name must start with '/', not '" + value + "'");
        }
        // In a URL '?' and '#' end the path and '%' starts an escape, so a name with one of them
        // could not stand for itself in a request.
        if (name.find_first_of("?#% \t") != std::string::npos) {
          throw std::invalid_argument("--script-name must be a plain path, not '" + value + "'");
        }
        options.script_name = name;
      } else if (option == "--threads") {
        options.threads = ParseInteger<unsigned>(option, value, 1, 1024);
      } else if (option == "--max-connections") {
        options.max_connections = ParseInteger<std::size_t>(option, value, 1, 1'000'000);
      } else if (option == "--max-connections-per-client") {
        options.max_connections_per_client = ParseInteger<std::size_t>(option, value, 1, 1'000'000);
      } else if (option == "--trusted-proxy") {
        // The first use drops the default list and later ones add to it, so an address followed by
        // loopback keeps both. "none" adds nothing: alone it leaves the list empty, but after an
        // address it does not remove that address.
        if (!trusted_proxies_given) options.trusted_proxies.clear();
        trusted_proxies_given = true;
        if (value == "loopback") {
          for (const ClientNetwork& network : LoopbackNetworks())
            options.trusted_proxies.push_back(network);
        } else if (value != "none") {
          const std::optional<ClientNetwork> network = ParseClientNetwork(value);
          if (!network) {
            throw std::invalid_argument(
                "--trusted-proxy takes a numeric IPv4 or IPv6 address with an optional /BITS, "
                "'loopback' or "
                "'none', not '" +
                value + "'");
          }
          options.trusted_proxies.push_back(*network);
        }
      } else if (option == "--max-body-size") {
        // Zero is accepted here; the upper limit is 4294967295.
        options.max_body_size = ParseInteger<std::uint64_t>(
            option, value, 0, std::numeric_limits<std::uint32_t>::max());
      } else if (option == "--max-body-memory") {
        options.max_body_memory =
            ParseInteger<std::uint64_t>(option, value, 0, std::numeric_limits<std::int64_t>::max());
      } else if (option == "--max-body-time") {
        options.max_body_time = ParseSeconds(option, value);
      } else if (option == "--max-header-size") {
        options.max_header_size = ParseInteger<std::uint32_t>(option, value, 1024, 1u << 20);
      } else if (option == "--preread-size") {
        options.preread_size = ParseInteger<std::uint32_t>(option, value, 0, 16u << 20);
      } else if (option == "--idle-timeout") {
        options.idle_timeout = ParseSeconds(option, value);
      } else if (option == "--read-timeout") {
        options.read_timeout = ParseSeconds(option, value);
      } else if (option == "--min-body-rate") {
        // The range starts at 1, so a zero cannot be given to switch the rate check off.
        options.min_body_rate = ParseInteger<std::uint32_t>(option, value, 1, 1u << 30);
      } else if (option == "--write-timeout") {
        options.write_timeout = ParseSeconds(option, value);
      } else if (option == "--shutdown-timeout") {
        options.shutdown_timeout = ParseSeconds(option, value);
      } else if (option == "--drain-time") {
        // The only time that may be zero; the timeouts and --max-body-time go through the test for
        // above zero.
        options.drain_time = ParseSeconds(option, value, /*zero_allowed=*/true);
      } else if (option == "--access-log") {
        // '-' and 'off' are stored like a path; telling them apart is left to whoever reads
        // access_log.
        if (value.empty()) throw std::invalid_argument("--access-log needs a path, '-' or 'off'");
        options.access_log = value;
      } else {
        throw std::invalid_argument("unknown option '" + option + "'");
      }
    }
    // Compared after the loop, so the order of the two options does not matter and an option not
    // given takes part with its default. With the defaults named in the usage text,
    // --max-body-size 300000000 alone is refused, because 268435456 is less. Equal values pass.
    if (options.max_body_memory < options.max_body_size) {
      throw std::invalid_argument("--max-body-memory (" + std::to_string(options.max_body_memory) +
                                  ") must be at least --max-body-size (" +
                                  std::to_string(options.max_body_size) + ")");
    }
  } catch (const std::invalid_argument& e) {
    // Only std::invalid_argument becomes a message for the user; other exceptions, such as
    // std::bad_alloc, go on to the caller.
    result.error = e.what();
    return result;
  }
  result.options = std::move(options);
  return result;
}

}  // namespace pedidos
