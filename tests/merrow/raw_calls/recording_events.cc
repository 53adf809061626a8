/*
 * Implements a recording event platform. Extern "C" definitions of list creation, appending,
 * destruction, event sending, the main loop, the approval query and error() each append a RawCall
 * to one global vector. The lists are real objects that keep the appended addresses, so send and
 * destroy can read the attributes back through them at that moment. Three globals, set through the
 * Set functions and restored by Reset, choose whether lists fail, what a send answers and what
 * approval returns. One mutex guards the vector and those globals.
 */
#include "tests/merrow/raw_calls/recording_events.h"

#include <mutex>

#include "merrow/collector_attribute.h"
#include "platform/events/gw_events.h"

// Stores only the appended addresses, not copies of what they point to. Reading through them at
// destroy time therefore shows whether the library's records still hold their values.
struct lst {
  std::vector<void*> items;
};

namespace recording_events {
namespace {

std::mutex mu;
std::vector<RawCall> calls;  // guarded by mu
bool list_fails = false;
int send_answer = 1;
int approval = 0;

// Interprets each stored address as a merrow::CollectorAttribute and copies out the id, the value
// as a number and the value as text, all as they are at the time of the call.
std::vector<Attribute> Read(const lst* list) {
  std::vector<Attribute> out;
  for (void* item : list->items) {
    const auto* a = static_cast<const merrow::CollectorAttribute*>(item);
    out.push_back({a->id, a->value.number, a->value.text});
  }
  return out;
}

void Record(RawCall call) {
  const std::lock_guard<std::mutex> lock(mu);
  calls.push_back(std::move(call));
}

}  // namespace

void Reset() {
  const std::lock_guard<std::mutex> lock(mu);
  calls.clear();
  list_fails = false;
  send_answer = 1;
  approval = 0;
}

std::vector<RawCall> Calls() {
  const std::lock_guard<std::mutex> lock(mu);
  return calls;
}

void SetListFails(bool fails) {
  const std::lock_guard<std::mutex> lock(mu);
  list_fails = fails;
}

void SetSendAnswer(int answer) {
  const std::lock_guard<std::mutex> lock(mu);
  send_answer = answer;
}

void SetApproval(int answer) {
  const std::lock_guard<std::mutex> lock(mu);
  approval = answer;
}

}  // namespace recording_events

using recording_events::RawCall;

extern "C" {

// list_fails is read inside its own scope so the lock is released before Record, which locks the
// same non-recursive mutex.
lst* __lst_create(const char* tag) {
  bool fails = false;
  {
    const std::lock_guard<std::mutex> lock(recording_events::mu);
    fails = recording_events::list_fails;
  }
  lst* list = fails ? nullptr : new lst;
  RawCall call;
  call.function = "__lst_create";
  call.tag = tag != nullptr ? tag : "(null)";
  call.list = list;
  recording_events::Record(std::move(call));
  return list;
}

int __lst_insert_at_end(lst* list, void* item, const char* tag) {
  RawCall call;
  call.function = "__lst_insert_at_end";
  call.tag = tag != nullptr ? tag : "(null)";
  call.list = list;
  call.item = item;
  if (list != nullptr) list->items.push_back(item);
  recording_events::Record(std::move(call));
  return 0;
}

void lst_destroy(lst* list) {
  RawCall call;
  call.function = "lst_destroy";
  call.list = list;
  // The records must still be alive here: read them once more.
  if (list != nullptr) call.attributes = recording_events::Read(list);
  recording_events::Record(std::move(call));
  delete list;
}

int tp_events_cl_send_attrib_list(int event_type, lst* attributes) {
  RawCall call;
  call.function = "tp_events_cl_send_attrib_list";
  call.list = attributes;
  call.event_type = event_type;
  if (attributes != nullptr) call.attributes = recording_events::Read(attributes);
  recording_events::Record(std::move(call));
  // The answer is read only after Record has returned and released the mutex; holding the lock
  // across Record would deadlock.
  const std::lock_guard<std::mutex> lock(recording_events::mu);
  return recording_events::send_answer;
}

void T_event_mainloop(void) {
  RawCall call;
  call.function = "T_event_mainloop";
  recording_events::Record(std::move(call));
}

int user_uploads_approval(void) {
  RawCall call;
  call.function = "user_uploads_approval";
  recording_events::Record(std::move(call));
  const std::lock_guard<std::mutex> lock(recording_events::mu);
  return recording_events::approval;
}

void error(int status, int errnum, const char* format, ...) {
  RawCall call;
  call.function = "error";
  call.status = status;
  call.errnum = errnum;
  call.format = format != nullptr ? format : "(null)";
  recording_events::Record(std::move(call));
}

}  // extern "C"
