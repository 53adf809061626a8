#pragma once

// A recording stand-in of the gateway's event platform for peer-level tests
// of libmerrow.so: it defines the platform functions under the same symbol
// version, so a test program linked against it (before libmerrow.so) binds
// the library's calls here, and keeps every raw call with its arguments.

#include <cstdint>
#include <string>
#include <vector>

namespace recording_events {

// One attribute as read through the list's stored address.
struct Attribute {
  int32_t id = 0;
  int32_t number = 0;          // the value read as an integer
  const char* text = nullptr;  // the value read as an address
};

struct RawCall {
  std::string function;
  std::string tag;                    // __lst_create, __lst_insert_at_end
  const void* list = nullptr;         // the list the call made or got
  const void* item = nullptr;         // __lst_insert_at_end: the address appended
  int event_type = 0;                 // tp_events_cl_send_attrib_list
  std::vector<Attribute> attributes;  // send and destroy: the list read through, at that moment
  int status = -1;                    // error
  int errnum = -1;                    // error
  std::string format;                 // error: the format text as passed
};

// Forgets the calls and sets the answers back: lists are made, sends
// accepted, approval 0.
void Reset();
std::vector<RawCall> Calls();
void SetListFails(bool fails);
void SetSendAnswer(int answer);
void SetApproval(int answer);

}  // namespace recording_events
