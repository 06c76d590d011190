// What a server does when accept fails.
#pragma once

namespace net {

// Whether accept's error `err` costs only the connection at hand (or is a
// passing shortage); any other error means the listening socket is broken.
bool accept_failure_is_transient(int err);

// Descriptors or kernel memory ran out.
bool resources_exhausted(int err);

// Rides out a transient accept failure: reports it through `report` and,
// when resources ran out, pauses. False when the failure is not transient
// (nothing reported): the caller then ends the server.
bool ride_out_accept_failure(int err, void (*report)(int err));

}  // namespace net
