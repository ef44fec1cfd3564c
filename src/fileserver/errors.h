#pragma once

namespace tidelark::fileserver {

inline constexpr const char* errNotImplemented = "not implemented";
inline constexpr const char* errNotFound = "not found";
inline constexpr const char* errBadFid = "bad fid";
inline constexpr const char* errTooManyFids = "too many fids";
inline constexpr const char* errTooManySubscriptions = "too many subscriptions";
inline constexpr const char* errFilterTooLong = "filter too long";
inline constexpr const char* errTooManySegments = "too many segments";

} // namespace tidelark::fileserver
