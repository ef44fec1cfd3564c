#pragma once

namespace tidelark::fileserver {

inline constexpr const char* errNotImplemented = "not implemented";
inline constexpr const char* errNotFound = "not found";
inline constexpr const char* errBadFid = "bad fid";

} // namespace tidelark::fileserver
