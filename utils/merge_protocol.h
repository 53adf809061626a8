#pragma once

// What the service and its merge worker program (utils/merge_worker/) say to
// each other over the worker's frames (utils/kept_worker.h): both sides
// include this, so the two processes agree byte for byte.

#include <cstdint>
#include <string_view>

namespace utils::merge_protocol {

// A request: this header, then the program, the base and the overrides back
// to back.
struct RequestHeader {
  uint64_t memory_cap;
  uint64_t deadline_ms;
  uint64_t program_size;
  uint64_t base_size;
  uint64_t overrides_size;
};

// An answer: the text, then one status byte (last, so that dropping it
// moves nothing).
inline constexpr char kDone = 'D';
inline constexpr char kFailed = 'F';
inline constexpr char kOutOfMemory = 'M';
inline constexpr std::string_view kStatusDone(&kDone, 1);
inline constexpr std::string_view kStatusFailed(&kFailed, 1);
inline constexpr std::string_view kStatusOutOfMemory(&kOutOfMemory, 1);

}  // namespace utils::merge_protocol
