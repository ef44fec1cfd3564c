#pragma once

namespace tidelark::fileserver {

inline constexpr const char* errNotImplemented = "not implemented";
inline constexpr const char* errNotFound = "not found";
inline constexpr const char* errBadFid = "bad fid";
inline constexpr const char* errTooManyFids = "too many fids";
inline constexpr const char* errTooManySubscriptions = "too many subscriptions";
inline constexpr const char* errFilterTooLong = "filter too long";
inline constexpr const char* errTooManySegments = "too many segments";
inline constexpr const char* errMsizeTooSmall = "msize too small";

// The publish file: a read of it, and the faults of a written line, each of
// which refuses the whole write.
inline constexpr const char* errWriteOnly = "write-only file";
// The stats file, written.
inline constexpr const char* errReadOnly = "read-only file";
inline constexpr const char* errEmptyTopic = "empty topic";
inline constexpr const char* errBadTopic = "topic holds a blank, newline, carriage return or NUL";
inline constexpr const char* errBadPayload = "payload holds a newline or carriage return";

} // namespace tidelark::fileserver
