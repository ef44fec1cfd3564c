#pragma once

#include "access/access.h"
#include "bus/topicrule.h"

namespace tidelark::fileserver {

inline constexpr const char* errNotImplemented = "not implemented";
inline constexpr const char* errNotFound = "not found";
inline constexpr const char* errBadFid = "bad fid";
inline constexpr const char* errTooManyFids = "too many fids";
inline constexpr const char* errTooManySubscriptions = "too many subscriptions";
inline constexpr const char* errFilterTooLong = "filter too long";
inline constexpr const char* errTooManySegments = "too many segments";
inline constexpr const char* errMsizeTooSmall = "msize too small";
// A filter or topic outside what the access rules grant the client; a
// refused topic is named after a colon.
inline constexpr const char* errPermissionDenied = access::permissionDenied;

// The tree, when the server speaks all of 9P2000.
inline constexpr const char* errNotADirectory = "not a directory";
// A walk's newfid, or an attach's fid, must be a number not yet in use.
inline constexpr const char* errFidInUse = "fid in use";
inline constexpr const char* errIsDirectory = "is a directory";
inline constexpr const char* errDirectoryOffset = "offset not at a directory entry";
inline constexpr const char* errDirectoryCount = "count too small for a directory entry";

// The publish file: a read of it, and the faults of a written line (the
// bus's rule for every published event), each of which refuses the whole write.
inline constexpr const char* errWriteOnly = "write-only file";
// The stats file, written.
inline constexpr const char* errReadOnly = "read-only file";
using bus::errBadPayload;
using bus::errBadTopic;
using bus::errEmptySegment;
using bus::errEmptyTopic;
using bus::errTopicSegments;
using bus::errTopicTooLong;
using bus::errWildcardSegment;

} // namespace tidelark::fileserver
