/*
 * Turns a bare errno value into text, in a short form and a debug form. The short form comes
 * straight from the qel_support helper, while the debug form joins the number, a kind name chosen
 * by the switch here and the quoted system message. Nothing is stored between calls, and the kind
 * names are views of string literals, so they stay valid for the whole run.
 */
#include "kestrun/os_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "qel_support/escape.h"
#include "qel_support/os_error_text.h"

namespace kestrun {

std::string_view os_error_kind(int code) {
  switch (code) {
    // Two numbers share this kind, so the name alone does not tell EPERM from EACCES; the debug
    // text still does, through its code field.
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EINTR:
      return "Interrupted";
    case E2BIG:
      return "ArgumentListTooLong";
    // EWOULDBLOCK is the same number on Linux, so a case of its own would be a duplicate label and
    // would not compile.
    case EAGAIN:
      return "WouldBlock";
    case ENOMEM:
      return "OutOfMemory";
    case EBUSY:
      return "ResourceBusy";
    case EEXIST:
      return "AlreadyExists";
    case EXDEV:
      return "CrossesDevices";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINVAL:
      return "InvalidInput";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EFBIG:
      return "FileTooLarge";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EMLINK:
      return "TooManyLinks";
    case EPIPE:
      return "BrokenPipe";
    case EDEADLK:
      return "Deadlock";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENOSYS:
      return "Unsupported";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNRESET:
      return "ConnectionReset";
    case ENOTCONN:
      return "NotConnected";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EINPROGRESS:
      return "InProgress";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    // Every number without a case ends here, 0 and negative ones included; EIO, for example, gives
    // this name.
    default:
      return "Uncategorized";
  }
}

std::string display(const OsError& error) { return qel_support::os_error_text(error.code); }

// Doubled braces are fmt's way to print single ones. The format string has no quotes around the
// message because quote_debug supplies them.
std::string debug(const OsError& error) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error.code,
                     os_error_kind(error.code),
                     qel_support::quote_debug(qel_support::os_error_message(error.code)));
}

}  // namespace kestrun
