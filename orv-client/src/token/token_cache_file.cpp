/*
 * Keeps one token per host and client id in a small text file in the cache directory. Writing
 * formats the entry into a temporary file and renames it into place; reading opens the file,
 * checks the open descriptor and only then parses the text. Whether an entry that was read still
 * has enough time left is a separate question, which the caller puts to is_trusted. Trouble with
 * the file itself ends in a warning and an empty or false result. The formatter and the parser
 * share the constants below and the order of the lines, so they must change together.
 */
#include "token/token_cache_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "orv/text.h"
#include "token/renewal_policy.h"
#include "token/token_answer.h"
#include "token/token_check.h"
#include "support/bounded_io.h"
#include "support/unique_fd.h"

namespace orv::detail {
namespace {

constexpr std::string_view first_line = "orv token cache 1\n";
constexpr std::size_t largest_cache_file = 4096;
// The leading space belongs to the mark: cutting it off "3600 assumed" leaves "3600", which
// whole_number accepts.
constexpr std::string_view assumed_mark = " assumed";

// The value of the line "<key> <value>\n" at the start of `text`, which then
// moves past it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  // The size is tested before the index, as a text that ends right after the key has no byte
  // there.
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return std::nullopt;
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  // For "lifetime 3600\n" the key has 8 bytes and the line end is at 13, so this takes 4 bytes
  // from 9 on: "3600". The value is a view into the caller's buffer and may be empty.
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first byte that is no digit, so only the test of
  // `end` refuses "12x". It would also accept a minus sign, hence the last test; a number too
  // large for 64 bits sets `error`.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

std::string warning_about(const std::string& name, const std::string& what) {
  return "the token cache file " + name + " " + what;
}

std::string random_suffix() {
  std::random_device source;
  std::string suffix;
  // Four draws of eight hex digits each give 32 digits.
  for (int i = 0; i < 4; ++i) {
    const unsigned value = source();
    for (int shift = 0; shift < 32; shift += 4) suffix += hex_digit(value >> shift, true);
  }
  return suffix;
}

}  // namespace

std::string cache_file_name(std::string_view host, std::string_view client_id) {
  // The host cannot hold a line end, so no two pairs give the same input.
  const std::string input = std::string(host) + "\n" + std::string(client_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The 32 bytes of the digest become 64 hex digits, so a name has 70 characters with its ending.
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  std::string name;
  for (unsigned int i = 0; i < length; ++i) {
    name += hex_digit(digest[i] >> 4, true);
    name += hex_digit(digest[i], true);
  }
  return name + ".token";
}

std::string format_cache_entry(const cache_entry& entry) {
  // The cast drops the fraction of a second, so an expiry after 1970 is stored up to a second
  // early, never late.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(entry.expires_at.time_since_epoch());
  return std::string(first_line) + "expires " + std::to_string(expires.count()) + "\nlifetime " +
         std::to_string(entry.lifetime.count()) + std::string(entry.lifetime_assumed ? assumed_mark : "") +
         "\ntoken " + entry.token + "\n";
}

std::optional<cache_entry> parse_cache_entry(std::string_view text) {
  if (!text.starts_with(first_line)) return std::nullopt;
  text.remove_prefix(first_line.size());
  // Each take_line moves `text` on, so the lines must come in this order, and the first one that
  // fails leaves the rest empty.
  const auto expires = take_line(text, "expires");
  auto lifetime = expires ? take_line(text, "lifetime") : std::nullopt;
  const auto token = lifetime ? take_line(text, "token") : std::nullopt;
  // Anything after the token's line makes the file invalid; a file cut short within that line has
  // no line end and fails in take_line.
  if (!token || !text.empty()) return std::nullopt;
  // The mark has to go before the number is read, since whole_number refuses trailing text.
  const bool lifetime_assumed = lifetime->ends_with(assumed_mark);
  if (lifetime_assumed) lifetime->remove_suffix(assumed_mark.size());
  const auto expires_seconds = whole_number(*expires);
  const auto lifetime_seconds = whole_number(*lifetime);
  // A time the system clock cannot hold (it counts nanoseconds in 64 bits,
  // to the year 2262) is no expiry but a corrupt file.
  constexpr auto latest_expiry =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  // The upper bound on the expiry must be checked before the entry is built: the conversion to the
  // clock's finer unit below would overflow otherwise.
  if (!expires_seconds || *expires_seconds > latest_expiry || !lifetime_seconds || *lifetime_seconds <= 0 ||
      *lifetime_seconds > longest_token_lifetime.count() || token->empty() || !token_problem(*token).empty()) {
    return std::nullopt;
  }
  return cache_entry{std::string(*token), std::chrono::system_clock::time_point(std::chrono::seconds(*expires_seconds)),
                     std::chrono::seconds(*lifetime_seconds), lifetime_assumed};
}

bool is_trusted(const cache_entry& entry, std::chrono::system_clock::time_point now) {
  // With a lifetime of 3600 s and a margin of 300 s, 301 s left passes, while 300 s and 3601 s do
  // not. An expired entry has a negative rest and fails the first test.
  const auto left = entry.expires_at - now;
  return left > renewal_margin(entry.lifetime) && left <= entry.lifetime;
}

std::optional<cache_entry> read_cache_file(const cache_directory& directory, const std::string& name,
                                           std::vector<std::string>& warnings) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // for a writer when the name is a FIFO. The checks below use the descriptor, so they hold for
  // the very file that is read, even if the name is replaced meanwhile.
  const unique_fd file(::openat(directory.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string refusal;
  struct stat status {};
  if (file.fd < 0) {
    const int cause = errno;
    // No file yet is the normal first run, so it gives no warning.
    if (cause == ENOENT) return std::nullopt;
    refusal = cause == ELOOP ? "is a symbolic link" : std::string("cannot be opened: ") + std::strerror(cause);
  } else if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    refusal = "is not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    refusal = "belongs to another user";
  } else if ((status.st_mode & 077) != 0) {
    refusal = "is open to other users";
  }
  if (!refusal.empty()) {
    // Removing the name follows no link and needs only the directory, which
    // is this user's alone: the new file then takes its place.
    if (::unlinkat(directory.descriptor(), name.c_str(), 0) == 0) {
      warnings.push_back(warning_about(directory.path() + "/" + name, refusal + "; it was not read and is replaced"));
    } else {
      warnings.push_back(warning_about(directory.path() + "/" + name, refusal + "; it was not read and cannot be removed: " +
                                                 std::strerror(errno)));
    }
    return std::nullopt;
  }
  // A read that fails leaves a text that does not parse, as a short one does.
  std::string text;
  // The limit bounds the memory used, however large the file is.
  read_at_most(file.fd, text, largest_cache_file + 1);
  return parse_cache_entry(text);
}

bool write_cache_file(const cache_directory& directory, const std::string& name, const cache_entry& entry,
                      std::vector<std::string>& warnings) {
  // The temporary file is in the same directory, so the rename stays within one file system and
  // replaces the old file in one step. Process id and random digits keep writers apart. Mode,
  // content and sync all come before the rename, so a reader finds the old entry or the complete
  // new one.
  const std::string temporary = name + ".new-" + std::to_string(::getpid()) + "-" + random_suffix();
  const unique_fd file(
      ::openat(directory.descriptor(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    const int cause = errno;
    warnings.push_back(warning_about(directory.path() + "/" + name, std::string("cannot be written: ") + std::strerror(cause)));
    return false;
  }
  // fchmod too: a umask may not take bits away that O_CREAT's mode lacks,
  // but the mode must be exactly 0600 for the next reader to trust it.
  if (::fchmod(file.fd, 0600) != 0 || !write_all(file.fd, format_cache_entry(entry)) || ::fsync(file.fd) != 0 ||
      ::renameat(directory.descriptor(), temporary.c_str(), directory.descriptor(), name.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    const int cause = errno;
    ::unlinkat(directory.descriptor(), temporary.c_str(), 0);
    warnings.push_back(warning_about(directory.path() + "/" + name, std::string("cannot be written: ") + std::strerror(cause)));
    return false;
  }
  ::fsync(directory.descriptor());
  // Readers already see the new file here; the directory sync only helps the rename survive a
  // crash, so its result does not count.
  return true;
}

}  // namespace orv::detail
