#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bus/bus.h"
#include "ninep/message.h"
#include "sys/fd.h"

namespace tidelark::fileserver {

// The state of one fid of the event file.
struct fidState {
    std::string filter;                       // set by writes; "*" at the first read if none
    std::shared_ptr<bus::EventQueue> events;  // the subscription, from the first read on
    std::string buf;                          // the undelivered end of the current event line
    bool started = false;                     // whether the subscription has been made
};

// Fid numbers belong to their connection; only its task touches the table.
using FidTable = std::unordered_map<uint32_t, fidState>;

struct Connection {
    int socket = -1; // owned by serve()
    bus::Bus* bus = nullptr;
    FidTable fids;
    Fd wakeFd; // made at the first read that waits
};

fidState* getFid(Connection& conn, uint32_t fid);
// A fresh entry under the number; a replaced entry's subscription ends.
fidState& createFid(Connection& conn, uint32_t fid);
// Deletes the entry, if any, and ends its subscription.
void removeFid(Connection& conn, uint32_t fid);
// Clunks every fid the connection still holds.
void removeAllFids(Connection& conn);

ninep::Message walkEventFile(Connection& conn, const ninep::Message& request);
// Absent when the client hung up while the read waited: the connection is to end.
std::optional<ninep::Message> readEventFile(Connection& conn, const ninep::Message& request);
ninep::Message writeEventFile(Connection& conn, const ninep::Message& request);
ninep::Message clunkEventFile(Connection& conn, const ninep::Message& request);

// The topic, a blank and the payload (the blank only with a payload), then a newline.
std::string eventLine(const bus::Event& event);

// Removes Unicode White_Space characters, UTF-8 encoded, from both ends.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace tidelark::fileserver
