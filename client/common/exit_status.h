#pragma once

// The exit statuses the four tools share. Usage errors and missing or
// malformed settings are 1 everywhere, as for orv-plate's missing argument:
// nothing was done. Each tool's own meanings of 2 and beyond are its own
// (see its --help and manual page).
namespace exit_status {

inline constexpr int ok = 0;
inline constexpr int usage = 1;     // wrong command line or settings; nothing was sent
inline constexpr int not_sent = 1;  // orv-plate: nothing was sent (no token, no image)
inline constexpr int failure = 1;   // orv-token, orv-sign: no token, nothing signed
inline constexpr int not_all_ok = 2;  // orv-plate-batch: a photo did not end ok
inline constexpr int transfer_failed = 2;  // orv-plate: the request or its output failed
inline constexpr int interrupted = 130;  // orv-plate-batch: ended by a signal
// orv-plate-batch: the PostgreSQL database stayed away for longer than
// --db-wait. sysexits' EX_TEMPFAIL, "try again later": a service manager
// restarts on it, where 2 says the photos themselves failed.
inline constexpr int database_away = 75;

}  // namespace exit_status
