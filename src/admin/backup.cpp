/*
 * Backs up and restores a Firebird database by running gbak as a child process and checking how it
 * ended. The public functions test their preconditions and then call Gbak, which finds the program
 * through GbakPath, runs it through RunProgram and turns a failing exit code into an exception
 * with gbak's output. A backup, and a restore onto a file or an existing database, first goes to a
 * temporary name carrying the process id. Exists attaches to the target beforehand to learn
 * whether it is there and in use.
 */
#include "admin/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "data/db_error.h"
#include "data/schema.h"
#include "data/sql_query.h"

extern char** environ;

namespace pedidos {
namespace {

namespace fs = std::filesystem;

// exit_code stays -1 for a program that did not exit by itself, such as one killed by a signal, so
// a caller that tests for 0 counts that as a failure too.
struct ProgramResult {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs `program` with `args` (no shell), its environment this process's with
// `extra` added in front (so that those win), and collects what it writes.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra) {
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the program. The copies that dup2 makes do
  // not inherit the flag, so its output still reaches the pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> environment = extra;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const std::string& own : extra) {
      const std::size_t eq = own.find('=');
      // Names are compared with their equals sign: for `ISC_USER=a` eq is 8 and nine characters
      // are compared, so an inherited `ISC_USER=x` is dropped while `ISC_USER_2=x` stays. An entry
      // of `extra` must contain '='; without one, eq + 1 wraps to 0 and every inherited variable
      // would match.
      if (item.substr(0, eq + 1) == std::string_view(own).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) environment.emplace_back(item);
  }
  // These vectors hold bare pointers into `program`, `args` and `environment`, which must stay
  // unchanged until execve. They are filled before fork so that the child allocates no memory,
  // which could deadlock if another thread held the allocator's lock at that moment.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers inherited
    // from the parent, which exit would run and flush a second time; 127 is the shell's code for a
    // command not found.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  ProgramResult result;
  char buffer[4096];
  // The loop normally ends at end of file, which comes once no process holds the write end; that
  // is why the parent closed its own copy first.
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) {
      // Past the limit the output is read and thrown away, because a program blocked on a full
      // pipe would never exit. The test comes before the append, so up to 65535 + 4096 = 69631
      // bytes can be kept.
      if (result.output.size() < 64 * 1024)
        result.output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r')) {
    result.output.pop_back();
  }
  return result;
}

// gbak for `args`, as the settings' user; fails with gbak's own words.
void Gbak(const ConnectionSettings& settings, const std::vector<std::string>& args,
          const std::string& doing) {
  const std::string gbak = GbakPath();
  if (gbak.empty()) {
    throw std::runtime_error("gbak is not installed (Debian's package firebird3.0-utils has it)");
  }
  const ProgramResult result = RunProgram(
      gbak, args, {"ISC_USER=" + settings.user_name, "ISC_PASSWORD=" + settings.password});
  if (result.exit_code != 0) {
    throw std::runtime_error(doing + " failed: " +
                             (result.output.empty()
                                  ? "gbak exited with " + std::to_string(result.exit_code)
                                  : result.output));
  }
}

// A file database that this tool can rename (not a server's, nor an alias
// of the engine's databases.conf).
bool IsFilePath(const std::string& database) {
  return IsLocalDatabase(database) && database.find('/') != std::string::npos;
}

// Whether the database can be attached; counts the other attachments open
// on it in `others`.
bool Exists(const ConnectionSettings& settings, int& others) {
  try {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    SqlQuery query("sqlConexao", connection);
    // The tool's own connection and the engine's system attachments are left out, so they do not
    // make the database look in use.
    query.SetSql(
        "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
        "AND MON$SYSTEM_FLAG = 0");
    query.Open();
    others = static_cast<int>(query.Value(0).integer());
    return true;
  } catch (const EFirebirdError& error) {
    if (IsLocalDatabase(settings.database) && fs::exists(settings.database)) {
      // A file the embedded engine cannot open: held by another process (the
      // service), or no database.
      throw std::runtime_error(
          "the database " + settings.database +
          " cannot be opened (is the service running? stop it first): " + error.what());
    }
    return false;
  }
}

}  // namespace

// An unset or empty PATH falls back to /usr/bin:/bin. For `/usr/local/bin:/usr/bin` the first
// colon is at 14, so the second folder starts at 15; finding no further colon ends the search
// after it. Empty entries, which a shell takes as the current directory, are skipped.
std::string GbakPath() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= folders.size()) {
    const std::size_t end = folders.find(':', at);
    const std::string folder =
        folders.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!folder.empty()) {
      const std::string candidate = folder + "/gbak";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

void BackupDatabase(const ConnectionSettings& settings, const std::string& file,
                    std::ostream& out) {
  if (settings.database.empty()) throw EDatabaseError("Missing Database property");
  if (fs::exists(file)) {
    throw std::runtime_error("backup: " + file + " exists already; remove it or name another file");
  }
  // With process id 4321, `loja.fbk` is first written as `loja.fbk.partial-4321`. It lies in the
  // same folder because a hard link cannot cross file systems.
  const std::string partial = file + ".partial-" + std::to_string(::getpid());
  std::error_code ignored;
  fs::remove(partial, ignored);
  try {
    Gbak(settings, {"-b", "-g", settings.database, partial}, "the backup of " + settings.database);
    // Never over a file that appeared meanwhile.
    if (::link(partial.c_str(), file.c_str()) != 0) {
      throw std::runtime_error("backup: cannot name the backup " + file + ": " +
                               std::strerror(errno));
    }
  } catch (...) {
    fs::remove(partial, ignored);
    throw;
  }
  // The link gave the backup a second name, so removing the partial one leaves the data under
  // `file`.
  fs::remove(partial, ignored);
  out << "Backed up " << settings.database << " into " << file << " (" << fs::file_size(file)
      << " bytes).\n";
}

void RestoreDatabase(const ConnectionSettings& settings, const std::string& file, bool replace,
                     std::ostream& out) {
  if (settings.database.empty()) throw EDatabaseError("Missing Database property");
  if (!fs::is_regular_file(file)) throw std::runtime_error("restore: no backup file " + file);
  int others = 0;
  const bool exists = Exists(settings, others);
  if (exists && !replace) {
    throw std::runtime_error("restore: the database " + settings.database +
                             " exists; restore --replace FILE replaces it while no one uses it");
  }
  if (exists && others > 0) {
    throw std::runtime_error("restore: the database " + settings.database + " is in use (" +
                             std::to_string(others) + " attachment" + (others == 1 ? "" : "s") +
                             " besides this one): stop the service's instances first");
  }
  if (!exists && !IsFilePath(settings.database)) {
    // A database that gbak builds in place: dropped again when it fails.
    try {
      Gbak(settings, {"-c", file, settings.database}, "the restore of " + file);
    } catch (...) {
      try {
        DropOrdersDatabase(settings);
      } catch (const std::exception&) {
      }
      throw;
    }
  } else {
    // The backup is restored into a copy first: one that cannot be restored
    // leaves the target as it was.
    ConnectionSettings copy = settings;
    copy.attachments.reset();
    // The suffix keeps a file copy in the target's folder, since rename and link both work only
    // within one file system.
    copy.database = settings.database + ".restoring-" + std::to_string(::getpid());
    try {
      Gbak(settings, {"-c", file, copy.database}, "the restore of " + file);
    } catch (...) {
      std::error_code ignored;
      if (IsFilePath(copy.database)) {
        fs::remove(copy.database, ignored);
      } else {
        try {
          DropOrdersDatabase(copy);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
    if (IsFilePath(settings.database)) {
      // Over the old file only when replacing; never over a file that
      // appeared meanwhile otherwise.
      const int renamed = exists ? ::rename(copy.database.c_str(), settings.database.c_str())
                                 : ::link(copy.database.c_str(), settings.database.c_str());
      // rename replaces an old file in one step, while link fails if the target exists; both
      // return 0 on success.
      if (renamed != 0) {
        const std::string reason = std::strerror(errno);
        throw std::runtime_error("restore: cannot put the restored copy " + copy.database +
                                 " in the place of " + settings.database + ": " + reason +
                                 " (the copy is kept)");
      }
      if (!exists) ::unlink(copy.database.c_str());
    } else {
      try {
        // Here the database is known to exist, since a missing one that is not a file path took
        // the first branch. With no file to rename, gbak reads the backup a second time, now over
        // the target.
        Gbak(settings, {"-rep", file, settings.database},
             "the replacement of " + settings.database);
      } catch (const std::exception& error) {
        throw std::runtime_error(std::string(error.what()) + " (a restored copy is kept at " +
                                 copy.database + ")");
      }
      DropOrdersDatabase(copy);
    }
  }
  out << (exists ? "Replaced " : "Restored ") << settings.database << " from " << file << ".\n";
}

}  // namespace pedidos
