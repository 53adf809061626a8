#pragma once

// Stand-in for the gateway's broadcast-messaging library. Delivery is within
// the process: a broadcast is posted, as one event per matching registration,
// to the event environment of that registration, so handlers run from the
// event loop after the send has returned. A sender registered for its own
// message receives it too.

extern "C" {

struct msg_registration;

// Called for each arriving message: (callback argument, the registrant's
// name, message name, the sender's name). The result is not used.
typedef int (*msg_handler_fn)(void* arg, const char* my_name, const char* message, const char* source);

// Registers my_name for message. Answers nullptr when no TIC connection of the
// process is ready yet, on a null or empty name or handler, or when
// "msg_register" is listed in GW_STANDIN_FAIL (see gwd_env.h). Registrations
// end with their environment.
msg_registration* msg_register(const char* message, const char* my_name, int flags, msg_handler_fn handler, void* arg);
// Broadcasts message from my_name. Answers 0 on success (also with nobody
// registered), -1 on a null or empty name or when "msg_send_broadcast" is
// listed in GW_STANDIN_FAIL.
int msg_send_broadcast(const char* my_name, const char* message, int flags, int timeout);

}  // extern "C"
