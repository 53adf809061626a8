#include "merrow/merrow.h"

#include "merrow/collector_attribute.h"
#include "platform/events/gw_events.h"

// The two platform releases know the flag attribute under different ids;
// each build of the library is made for one of them.
#ifndef MERROW_FLAG_ATTRIBUTE_ID
#error "MERROW_FLAG_ATTRIBUTE_ID must name the platform release's flag attribute id"
#endif

#define MERROW_STR2(x) #x
#define MERROW_STR(x) MERROW_STR2(x)
// The list library records where each list was made, for its own diagnostics.
#define MERROW_CALL_SITE __FILE_NAME__ ":" MERROW_STR(__LINE__)

namespace {

constexpr int32_t kFlagAttributeId = MERROW_FLAG_ATTRIBUTE_ID;
constexpr int32_t kTextAttributeId = 2009;
constexpr int kCollectorEventType = 5;
// Room for every attribute an event can carry; only two are used today.
constexpr int kMaxAttributes = 10;

}  // namespace

extern "C" int32_t send_tp_collector(int32_t flag, const char* message) {
  // The list holds addresses only; the records must live until it is destroyed.
  merrow::CollectorAttribute attributes[kMaxAttributes] = {};
  int used = 0;

  lst* list = __lst_create(MERROW_CALL_SITE);
  if (list == nullptr) {
    error(0, 0, "lst_create() failed");
    return 0;
  }
  if (flag != 0) {
    merrow::CollectorAttribute& a = attributes[used++];
    a.id = kFlagAttributeId;
    a.value.number = 1;
    __lst_insert_at_end(list, &a, MERROW_CALL_SITE);
  }
  if (message != nullptr) {
    merrow::CollectorAttribute& a = attributes[used++];
    a.id = kTextAttributeId;
    a.value.text = message;
    __lst_insert_at_end(list, &a, MERROW_CALL_SITE);
  }

  int32_t answer = 0;
  if (tp_events_cl_send_attrib_list(kCollectorEventType, list) != 0) {
    // The event only leaves once the loop has run; it ends after the send.
    T_event_mainloop();
    answer = 1;
  } else {
    error(0, 0, "tp_events_cl_send_attrib_list() failed");
  }
  lst_destroy(list);
  return answer;
}

extern "C" int32_t vexal_report_user_allow_upload_content_enabled(void) {
  error(0, 0, "vexal_report_user_allow_upload_content_enabled called");
  const int approval = user_uploads_approval();
  switch (approval) {
    case 1:
      error(0, 0, "allow_upload_access eUDA_APPROVED");
      break;
    case 0:
      error(0, 0, "allow_upload_access eUDA_NOT_APPROVED");
      break;
    case -1:
      error(0, 0, "allow_upload_access eUDA_CHECK_FAILED");
      break;
    default:
      error(0, 0, "invalid allow_upload_access");
      break;
  }
  return approval == 1 ? 1 : 0;
}
