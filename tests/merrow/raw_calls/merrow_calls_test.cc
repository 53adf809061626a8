// libmerrow.so against a platform that records each raw call, so the test
// sees what the event files of the ordinary stand-in cannot: which addresses
// the list gets, that the caller's own message pointer is handed on (not a
// copy), that the records stay alive until the list is destroyed, and that
// the list is destroyed last.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "merrow/merrow.h"
#include "tests/merrow/raw_calls/recording_events.h"

namespace {

using recording_events::RawCall;

// Renders the calls with stable names: lists as L1, L2, ..., appended
// addresses as #1, #2, ..., and a text value as <message> when it is the
// caller's own pointer.
class Renderer {
 public:
  // message_ is compared by address. Only an attribute whose text pointer equals this one renders
  // as <message>, so a copy holding the same characters renders as <other text>.
  explicit Renderer(const char* message) : message_(message) {}

  // Lists and appended items are numbered separately and in order of first appearance, so the
  // first list seen is L1 and the first item is #1 whatever their addresses. Calls not named
  // below, such as T_event_mainloop and user_uploads_approval, render as their bare function name.
  std::vector<std::string> Render(const std::vector<RawCall>& calls) {
    std::vector<std::string> out;
    for (const RawCall& c : calls) {
      std::string line = c.function;
      if (c.function == "__lst_create") {
        line += " -> " + Name(c.list, lists_, "L");
      } else if (c.function == "__lst_insert_at_end") {
        line += " " + Name(c.list, lists_, "L") + " " + Name(c.item, items_, "#");
      } else if (c.function == "tp_events_cl_send_attrib_list") {
        line += " type=" + std::to_string(c.event_type) + " " + Name(c.list, lists_, "L") + Attributes(c);
      } else if (c.function == "lst_destroy") {
        line += " " + Name(c.list, lists_, "L") + Attributes(c);
      } else if (c.function == "error") {
        line += " " + std::to_string(c.status) + " " + std::to_string(c.errnum) + " " + c.format;
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  // emplace adds an empty name only for an unseen address, and the map size after insertion gives
  // the new ordinal, so the third distinct list becomes L3. A repeated address keeps its first
  // name. A null pointer is never entered, so it does not use up a number.
  static std::string Name(const void* p, std::map<const void*, std::string>& names, const char* prefix) {
    if (p == nullptr) return "null";
    auto [it, added] = names.emplace(p, "");
    if (added) it->second = prefix + std::to_string(names.size());
    return it->second;
  }

  // Renders, for example, " [3030=1 2009=<message>]". The first entry gets no leading space
  // because out is still just " [" of size 2. Only id 2009 is read as text; every other id prints
  // its integer value.
  std::string Attributes(const RawCall& c) const {
    std::string out = " [";
    for (const auto& a : c.attributes) {
      out += (out.size() > 2 ? " " : "") + std::to_string(a.id) + "=";
      if (a.id == 2009) {
        out += a.text == message_ ? "<message>" : "<other text>";
      } else {
        out += std::to_string(a.number);
      }
    }
    return out + "]";
  }

  const char* message_;
  std::map<const void*, std::string> lists_;
  std::map<const void*, std::string> items_;
};

// The recording state is global, so resetting on both sides keeps one test's calls and configured
// answers out of the next.
class MerrowCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { recording_events::Reset(); }
  void TearDown() override { recording_events::Reset(); }
};

// The cases show the following. The flag is appended before the message. The list is destroyed
// only after the main loop or the error. A send answer of -4 still counts as success. A failed
// list creation stops all further platform calls after its error line.
TEST_F(MerrowCallsTest, SendTpCollectorCallsThePlatformInOrder) {
  struct Case {
    const char* name;
    int32_t flag;
    bool with_message;
    bool list_fails;
    int send_answer;
    int32_t want_answer;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {"flag and message",
       1,
       true,
       false,
       1,
       1,
       {"__lst_create -> L1", "__lst_insert_at_end L1 #1", "__lst_insert_at_end L1 #2",
        "tp_events_cl_send_attrib_list type=5 L1 [3030=1 2009=<message>]", "T_event_mainloop",
        "lst_destroy L1 [3030=1 2009=<message>]"}},
      {"flag 7 still sends 1",
       7,
       false,
       false,
       1,
       1,
       {"__lst_create -> L1", "__lst_insert_at_end L1 #1", "tp_events_cl_send_attrib_list type=5 L1 [3030=1]",
        "T_event_mainloop", "lst_destroy L1 [3030=1]"}},
      {"message only",
       0,
       true,
       false,
       1,
       1,
       {"__lst_create -> L1", "__lst_insert_at_end L1 #1", "tp_events_cl_send_attrib_list type=5 L1 [2009=<message>]",
        "T_event_mainloop", "lst_destroy L1 [2009=<message>]"}},
      {"empty event is still sent",
       0,
       false,
       false,
       1,
       1,
       {"__lst_create -> L1", "tp_events_cl_send_attrib_list type=5 L1 []", "T_event_mainloop", "lst_destroy L1 []"}},
      {"any non-zero send answer is acceptance",
       1,
       false,
       false,
       -4,
       1,
       {"__lst_create -> L1", "__lst_insert_at_end L1 #1", "tp_events_cl_send_attrib_list type=5 L1 [3030=1]",
        "T_event_mainloop", "lst_destroy L1 [3030=1]"}},
      {"send refused: no loop, list still destroyed",
       1,
       true,
       false,
       0,
       0,
       {"__lst_create -> L1", "__lst_insert_at_end L1 #1", "__lst_insert_at_end L1 #2",
        "tp_events_cl_send_attrib_list type=5 L1 [3030=1 2009=<message>]",
        "error 0 0 tp_events_cl_send_attrib_list() failed", "lst_destroy L1 [3030=1 2009=<message>]"}},
      {"no list: nothing else", 1, true, true, 1, 0, {"__lst_create -> null", "error 0 0 lst_create() failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, so this Reset is what clears the previous case's calls and
    // answers.
    recording_events::Reset();
    recording_events::SetListFails(c.list_fails);
    recording_events::SetSendAnswer(c.send_answer);
    // The caller's own buffer: the library must hand on this very address.
    const std::string message = "HALVARD: x";
    // The same pointer goes to the Renderer, so a <message> in the expected trace proves that this
    // exact address reached the platform.
    const char* passed = c.with_message ? message.c_str() : nullptr;
    EXPECT_EQ(send_tp_collector(c.flag, passed), c.want_answer);
    const std::vector<RawCall> calls = recording_events::Calls();
    EXPECT_EQ(Renderer(passed).Render(calls), c.want_calls);
    // Every list call names its call site in the library's source.
    for (const RawCall& call : calls) {
      // rfind starting at position 0 is a prefix test: it returns 0 only when the tag begins with
      // "merrow.cc:".
      if (call.function == "__lst_create" || call.function == "__lst_insert_at_end") {
        EXPECT_EQ(call.tag.rfind("merrow.cc:", 0), 0u) << call.tag;
      }
    }
  }
}

// The first send, with flag and message, records six calls at indices 0 to 5. The second, with
// message only, records five at indices 6 to 10. That gives the total of 11 and the indices
// checked below.
TEST_F(MerrowCallsTest, ConsecutiveSendsUseTheirOwnLists) {
  const std::string first = "one";
  const std::string second = "two";
  EXPECT_EQ(send_tp_collector(1, first.c_str()), 1);
  EXPECT_EQ(send_tp_collector(0, second.c_str()), 1);
  const auto calls = recording_events::Calls();
  ASSERT_EQ(calls.size(), 11u);
  // Each call's list is destroyed before the next one is made, so none leaks.
  EXPECT_EQ(calls[5].function, "lst_destroy");
  EXPECT_EQ(calls[5].list, calls[0].list);
  EXPECT_EQ(calls[6].function, "__lst_create");
  EXPECT_EQ(calls[10].function, "lst_destroy");
  EXPECT_EQ(calls[10].list, calls[6].list);
  ASSERT_EQ(calls[8].function, "tp_events_cl_send_attrib_list");
  ASSERT_EQ(calls[8].attributes.size(), 1u);
  // Both sides are const char*, so this compares addresses. It passes only if the library handed
  // on second's own buffer.
  EXPECT_EQ(calls[8].attributes[0].text, second.c_str());
}

// Every approval value produces the same three calls: the entry error line, one
// user_uploads_approval query, and one fixed outcome line. Only the answer and the last text
// change. The Renderer gets nullptr because no attributes are involved.
TEST_F(MerrowCallsTest, ApprovalAsksOnceAndLogsFixedTexts) {
  struct Case {
    int approval;
    int32_t want_answer;
    const char* want_line;
  } cases[] = {
      {1, 1, "allow_upload_access eUDA_APPROVED"},
      {0, 0, "allow_upload_access eUDA_NOT_APPROVED"},
      {-1, 0, "allow_upload_access eUDA_CHECK_FAILED"},
      {2, 0, "invalid allow_upload_access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approval);
    recording_events::Reset();
    recording_events::SetApproval(c.approval);
    EXPECT_EQ(vexal_report_user_allow_upload_content_enabled(), c.want_answer);
    EXPECT_EQ(Renderer(nullptr).Render(recording_events::Calls()),
              (std::vector<std::string>{"error 0 0 vexal_report_user_allow_upload_content_enabled called",
                                        "user_uploads_approval", std::string("error 0 0 ") + c.want_line}));
  }
}

}  // namespace
