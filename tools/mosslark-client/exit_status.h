// Exit statuses of mosslark-client.
#pragma once

namespace mosslark::client {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;        // the relay refused, or a local step failed
inline constexpr int kExitUsage = 2;         // bad command line
inline constexpr int kExitNoConnection = 3;  // no connection, or it ended without an answer

}  // namespace mosslark::client
