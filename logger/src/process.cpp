// The three process values and the installation folder search.
#include "logger/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "schema/utf8.hpp"

namespace morvane::log {

namespace fs = std::filesystem;

namespace {
// A quoted text with control characters escaped, so a folder or instance name cannot carry
// terminal sequences or line breaks into the error printed on standard error.
std::string dquoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}
IoError io_error(const std::error_code& ec) { return {ec.value(), ec.message()}; }
constexpr const char* kSuggestion =
    "missing module instance name. The module instance name should be passed as the first argument of the module.";
}  // namespace

// Doubled braces are fmt's way to print one brace. Code 2 gives: Os { code: 2, message: "No such
// file or directory" }.
std::string IoError::debug() const { return fmt::format("Os {{ code: {}, message: {} }}", code, dquoted(message)); }

// The meaning of message depends on the kind: the suggestion for MissingArgument, the rejected
// name for InvalidInstanceName, and the failed step for the two kinds that also fill inner. The
// name is quoted here because it comes from outside.
std::string LoggerInitError::display() const {
  switch (kind) {
    case Kind::MissingArgument: return "Initialization error: " + message;
    case Kind::Multiple: return "Attempting to initialize the module multiple times";
    case Kind::Hostname: return message + ": " + inner.message;
    case Kind::BasepathIoError:
      return "Unable to automatically determine the installation path due to an IO error: " + message + " -> " +
             inner.message;
    case Kind::BasepathNotFound:
      return "Unable to automatically find the installation path, please set the environment variable QX_HOME to "
             "the installation path";
    case Kind::InvalidInstanceName: return "Invalid module instance name " + dquoted(message) + ": " + reason;
  }
  // Reached only if kind holds a value that is none of the enumerators.
  return {};
}

std::string LoggerInitError::debug() const {
  switch (kind) {
    case Kind::MissingArgument: return "MissingArgument { suggestion: " + dquoted(message) + " }";
    case Kind::Multiple: return "Multiple";
    case Kind::Hostname: return "Hostname { inner: " + inner.debug() + ", message: " + dquoted(message) + " }";
    case Kind::BasepathIoError:
      return "BasepathIoError { inner: " + inner.debug() + ", message: " + dquoted(message) + " }";
    case Kind::BasepathNotFound: return "BasepathNotFound";
    case Kind::InvalidInstanceName:
      return "InvalidInstanceName { name: " + dquoted(message) + ", reason: " + dquoted(reason) + " }";
  }
  return {};
}


// Returns the reason for refusing the name, or nothing if it can be used. The name becomes one
// folder below "config" and "log", so a separator or ".." would lead to a different place.
std::optional<std::string> instance_name_problem(std::string_view name) {
  if (name == "." || name == "..") return "the name must not be \".\" or \"..\"";
  for (char c : name) {
    if (c == '/' || c == '\\') return "the name must not contain a path separator";
    if (c == '\0') return "the name must not contain a NUL character";
  }
  // A drive-qualified name is absolute on the platform's other side too.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return "the name must not be an absolute path";
  return std::nullopt;
}

Result<std::string, LoggerInitError> resolve_instance_name(const char* env_value, int argc,
                                                           const char* const* argv) {
  std::string name;
  // The environment value wins over the first argument. One that is not valid UTF-8 is passed over
  // as if it were not set, and the argument gets its chance.
  if (env_value && schema::utf8::valid(env_value)) {
    name = env_value;
  } else if (argc > 1 && argv && argv[1]) {
    name = argv[1];
  } else {
    return Err{LoggerInitError{LoggerInitError::Kind::MissingArgument, kSuggestion, {}, {}}};
  }
  // The check applies to both sources, so a bad environment value is an error and does not fall
  // back to the argument.
  if (auto why = instance_name_problem(name))
    return Err{LoggerInitError{LoggerInitError::Kind::InvalidInstanceName, name, *why, {}}};
  return name;
}

namespace {
bool file_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a missing or unreadable path simply gives false. Links
  // are followed, so a launcher itself may be a symbolic link.
  return fs::is_regular_file(p, ec);
}
// A real directory entry named exactly "bin" (no symbolic link) holding one of the launchers.
bool qualifies(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  struct stat st{};
  // lstat describes the entry itself and not what it points to, so a linked "bin" fails the
  // directory test.
  if (::lstat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* exe : {"tarvik", "tarvik.exe", "drune", "drune.exe"})
    if (file_exists(bin / exe)) return true;
  return false;
}
}  // namespace

// Climbs from the executable's folder towards the root and returns the first folder that
// qualifies. For /opt/x/bin/tarvik it tries /opt/x/bin, which has no "bin" inside, then /opt/x,
// which does, and returns "/opt/x".
Result<std::string, LoggerInitError> find_installation_path_from(const std::string& executable) {
  fs::path dir = fs::path(executable).parent_path();
  // A bare file name has no parent part, and an empty path could not be listed.
  if (dir.empty()) dir = ".";
  for (;;) {
    std::error_code ec;
    // Opened just to see whether it works; the entries are not read. A folder that cannot be
    // listed ends the search with an error, even if a parent might qualify.
    fs::directory_iterator it(dir, ec);  // the folder must be listable
    if (ec)
      return Err{LoggerInitError{LoggerInitError::Kind::BasepathIoError, "error reading directory " + dir.string(),
                                 {}, io_error(ec)}};
    if (qualifies(dir)) {
      std::string s = dir.string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    }
    fs::path up = dir.parent_path();
    // The parent of the root is the root itself, and a relative path runs out to an empty one.
    // Without both tests the loop would not end.
    if (up.empty() || up == dir) break;
    dir = up;
  }
  return Err{LoggerInitError{LoggerInitError::Kind::BasepathNotFound, {}, {}, {}}};
}

Result<std::string, LoggerInitError> find_installation_path() {
  std::error_code ec;
  // On Linux this link leads to the running binary, whatever argv[0] says.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) rt::fatal("Unable to retrieve the path of the current executable");
  return find_installation_path_from(exe.string());
}

Result<std::string, LoggerInitError> read_host_name() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so the text is terminated even if the
  // system cuts a long name without adding an end mark.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    // Saved at once, since the string work below could change errno.
    const int e = errno;
    return Err{LoggerInitError{LoggerInitError::Kind::Hostname, "Error retrieving hostname from OS", {},
                               IoError{e, std::strerror(e)}}};
  }
  std::string name(buf);
  if (!schema::utf8::valid(name))
    return Err{LoggerInitError{LoggerInitError::Kind::Hostname, "Unable to interpret hostname as an UTF-8 string", {},
                               IoError{EILSEQ, "invalid data"}}};
  return name;
}

// Adds a slash only where one is needed: "a" and "a/" both join with "b" to "a/b". An empty left
// side gives the right side alone, so no path turns absolute by accident.
std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  out.append(right);
  return out;
}

// Installation "/opt/x" and instance "m1" give "/opt/x/config/m1/logger.qxc".
std::string config_file_path(std::string_view installation, std::string_view instance) {
  return join_path(join_path(join_path(installation, "config"), instance), "logger.qxc");
}

std::string log_folder_path(std::string_view installation, std::string_view instance) {
  return join_path(join_path(installation, "log"), instance);
}

}  // namespace morvane::log
