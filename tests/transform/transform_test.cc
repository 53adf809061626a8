/*
 * Tests the transforms chosen by name. An unknown name answers "default:" plus the parameter and
 * writes one error record. The activation values echo their data, and ZeroPhishingActivationValue
 * answers the isActive of its first zero-phishing entry or "false" with a status record.
 * RunCatchingFailures turns any thrown failure except WouldBlock into the default and one record,
 * running each transform on its caller's thread. Each case builds its own Capture so no record
 * leaks between calls, and ErrorRecords strips level and timestamp so records compare as text.
 */
#include "transform/transform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "transform/failure_boundary.h"
#include "utils/no_blocking.h"

namespace {

using testing_support::CaptureSink;

// The records written, each without its level, timestamp and newline; a
// record at any level but error fails the test.
std::vector<std::string> ErrorRecords(const CaptureSink& sink) {
  std::vector<std::string> out;
  for (const std::string& line : sink.Lines()) {
    // rfind at position 0 is a prefix test, so any record not at error level fails here.
    EXPECT_EQ(line.rfind("level=error ts=", 0), 0u) << line;
    // The space after " ts=" ends the timestamp; for "level=error ts=T error=boom\n" that space is
    // at 16, and the substring from 17 of length 28-16-2=10 gives "error=boom", dropping the
    // newline.
    const size_t after_ts = line.find(' ', line.find(" ts=") + 1);
    out.push_back(line.substr(after_ts + 1, line.size() - after_ts - 2));
  }
  return out;
}

// The logger writes at debug level, so a record at any level reaches the sink and ErrorRecords can
// reject one that is not an error.
struct Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  utils::Logger logger{sink, utils::LogLevel::kDebug};
};

// Names must match exactly, so a case change, a trailing blank or an empty name all fall to the
// default.
TEST(TransformJson, NameThatMatchesNoTransformAnswersTheDefault) {
  struct Case {
    std::string name;
    std::string param;
  } cases[] = {
      {"NoSuchTransform", "abc"},
      {"NoSuchTransform", ""},
      {"avfiletypestransform", "abc"},  // names match with case
      {"TEACTIVATIONVALUE", "x"},
      {"TeActivationValue ", "x"},
      {"", "abc"},
  };
  for (const Case& c : cases) {
    Capture cap;
    // The parameter is appended even when empty, giving just "default:".
    EXPECT_EQ(transform::TransformJson(c.name, cap.logger, c.param, "true", {}), "default:" + c.param)
        << "name \"" << c.name << "\"";
    const auto records = ErrorRecords(*cap.sink);
    ASSERT_EQ(records.size(), 1u) << "name \"" << c.name << "\"";
    EXPECT_EQ(records[0].rfind("error=", 0), 0u) << records[0];
  }
}

// Every activation value answers its data unchanged, whether it is spaced JSON, empty or not JSON
// at all, and logs nothing.
TEST(TransformJson, ActivationValuesAnswerDataByteForByte) {
  const char* names[] = {"AbActivationValue", "AvActivationValue", "IpsActivationValue", "TeActivationValue",
                         "TexActivationValue"};
  const char* values[] = {"true", "false", R"({ "a" :  [1, 2],"b":{}} )", "\"on\"", "", "not json"};
  for (const char* name : names) {
    for (const char* value : values) {
      Capture cap;
      EXPECT_EQ(transform::TransformJson(name, cap.logger, "abc", value, {}), value) << name << " of " << value;
      EXPECT_TRUE(cap.sink->Lines().empty()) << name << " of " << value;
    }
  }
}

TEST(TransformJson, ZeroPhishingAnswersTheStatusOfItsFirstEntry) {
  // Logged when no entry matches, including an empty list and a JSON null.
  const std::string unsupported = R"(ProfileTechnologyStatus="Technology: zero-phishingis not supported by profile")";
  // Logged when the data does not decode as a list of entries; the decoder's own message follows
  // this prefix.
  const std::string undecodable = R"(ProfileTechnologyStatus="Error Unmarshal current scheme: )";
  struct Case {
    std::string data;
    std::string want;
    std::string record;  // the whole record, or its start when it ends in a blank
  } cases[] = {
      {R"([{"techId":"zero-phishing","isActive":true}])", "true", ""},
      {R"([{"techId":"ips","isActive":false},{"techId":"zero-phishing","isActive":true}])", "true", ""},
      {R"([{"TECHID":"zero-phishing","IsActive":true,"extra":[1]}])", "true", ""},
      // The first match decides, whatever follows.
      {R"([{"techId":"zero-phishing","isActive":false},{"techId":"zero-phishing","isActive":true}])", "false", ""},
      {R"([{"techId":"zero-phishing"}])", "false", ""},
      {R"([{"techId":"zero-phishing","isActive":null}])", "false", ""},
      {R"([{"techId":"Zero-Phishing","isActive":true}])", "false", unsupported},
      {"[]", "false", unsupported},
      {"null", "false", unsupported},
      {R"({"techId":"zero-phishing","isActive":true})", "false", undecodable},
      {R"([{"techId":"zero-phishing","isActive":"true"}])", "false", undecodable},
      // A wrong kind after the match still spoils the whole list.
      {R"([{"techId":"zero-phishing","isActive":true},{"techId":"x","isActive":1}])", "false", undecodable},
      {R"([{"techId":"zero-phishing","isActive":true})", "false", undecodable},
      {"", "false", undecodable},
  };
  // Keys match without regard to case, but the techId value must be exactly "zero-phishing"; a
  // missing or null isActive answers "false" with no record.
  for (const Case& c : cases) {
    Capture cap;
    EXPECT_EQ(transform::TransformJson("ZeroPhishingActivationValue", cap.logger, "abc", c.data, {}), c.want) << c.data;
    const auto records = ErrorRecords(*cap.sink);
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << c.data;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.data;
    // A record ending in a blank is only the start, and more than one character of decoder text
    // must follow it.
    if (c.record.back() == ' ') {
      EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << c.data << " logged " << records[0];
      EXPECT_GT(records[0].size(), c.record.size() + 1) << "no decoder text for " << c.data;
    } else {
      EXPECT_EQ(records[0], c.record) << c.data;
    }
  }
}

// A std::exception's what() follows "error=", while a thrown int still gives a record starting
// "error="; an empty result or one that only looks like a default passes through with no record.
TEST(FailureBoundary, AnyFailureAnswersTheDefaultWithOneRecord) {
  struct Case {
    const char* what;
    std::function<std::string()> transform;
    std::string want;
    std::string record;  // empty for none
  } cases[] = {
      {"standard exception", []() -> std::string { throw std::runtime_error("boom"); }, "default:p", "error=boom"},
      {"exception of another type", []() -> std::string { throw 7; }, "default:p", "error="},
      {"empty result", [] { return std::string(); }, "", ""},
      {"result that looks like a default", [] { return std::string("default:p"); }, "default:p", ""},
  };
  for (const Case& c : cases) {
    Capture cap;
    EXPECT_EQ(transform::RunCatchingFailures(cap.logger, "p", c.transform), c.want) << c.what;
    const auto records = ErrorRecords(*cap.sink);
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << c.what;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.what;
      EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << c.what << " logged " << records[0];
    }
  }
}

// A transform that may not block where it runs gives up; that is no failure
// of the transform, and the request runs it again where it may.
TEST(FailureBoundary, WouldBlockPassesWithoutARecord) {
  Capture cap;
  // WouldBlock leaves the boundary as the same type, not as the default.
  EXPECT_THROW(transform::RunCatchingFailures(cap.logger, "p", []() -> std::string { throw utils::WouldBlock{}; }),
               utils::WouldBlock);
  EXPECT_TRUE(ErrorRecords(*cap.sink).empty());
}

// Each transform counts itself in and waits for all four; if calls ran one at a time, the first
// would wait ten seconds and throw "alone", and its caller would get "default:late" instead of its
// index.
TEST(FailureBoundary, CallsRunAtTheSameTimeEachOnItsCallersThread) {
  constexpr int kCallers = 4;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::thread::id caller = std::this_thread::get_id();
      // A default-constructed Logger is enough here, since no record is checked.
      results[i] = transform::RunCatchingFailures(utils::Logger(), "late", [&, i] {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        // Every transform waits for all of them: serialised calls would time out.
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kCallers; })) {
          throw std::runtime_error("alone");
        }
        // Comparing thread ids shows the transform ran on the thread that called the boundary.
        return std::this_thread::get_id() == caller ? std::to_string(i) : std::string("another thread");
      });
    });
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

// Eight threads each make 20 rounds of three calls, so a result handed to the wrong call shows up
// as a mismatch in that thread's count.
TEST(TransformJson, ConcurrentCallsEachGetTheirOwnResult) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  Capture cap;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Odd rounds expect "true" and even rounds "false", so a result carried over from the
        // round before would differ.
        const std::string active = i % 2 ? "true" : "false";
        // Each comparison adds 1 for a wrong answer and 0 for a right one.
        wrong[t] +=
            transform::TransformJson("TeActivationValue", cap.logger, "x", "\"" + id + "\"", {}) != "\"" + id + "\"";
        wrong[t] += transform::TransformJson("Unknown", cap.logger, id, "1", {}) != "default:" + id;
        wrong[t] += transform::TransformJson("ZeroPhishingActivationValue", cap.logger, id,
                                             R"([{"techId":"zero-phishing","isActive":)" + active + "}]", {}) != active;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Only the unknown name logs, once per round: 8 × 20 = 160 records.
  EXPECT_EQ(cap.sink->Lines().size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace

namespace {

// The server picks a request's thread from this: a transform that asks the
// service itself must never be taken for one that does not.
TEST(TransformEffect, EveryTransformSaysWhatItDoes) {
  using transform::Effect;
  // A name with no transform is put with kMayBlock, not with kReadsMemory or kReadsCachedCopy.
  const struct {
    const char* name;
    Effect effect;
  } cases[] = {
      {"AvFileTypesTransform", Effect::kCallsService},
      {"TeGetEnabledFileTypes", Effect::kCallsService},
      {"TexConfigurationTransform", Effect::kCallsService},
      {"TransformPolicyFileTypesToFlatJson", Effect::kReadsCachedCopy},
      {"ScrubFileTypes", Effect::kMayBlock},
      {"NoSuchTransform", Effect::kMayBlock},
      {"AbActivationValue", Effect::kReadsMemory},
      {"AvActivationValue", Effect::kReadsMemory},
      {"IpsActivationValue", Effect::kReadsMemory},
      {"TeActivationValue", Effect::kReadsMemory},
      {"TexActivationValue", Effect::kReadsMemory},
      {"ZeroPhishingActivationValue", Effect::kReadsMemory},
  };
  for (const auto& c : cases) EXPECT_EQ(transform::EffectOf(c.name), c.effect) << c.name;
}

}  // namespace
