#pragma once

// One event attribute as the platform's attribute list holds it. The
// platform reads the record by position, so the layout is fixed to 16 bytes
// with the id at 0-3 and the value from byte 8 on every target: the value is
// a 32-bit integer at 8-11, or the address of a text (8-11 on 32-bit
// targets, 8-15 on 64-bit ones, where an address needs eight bytes).

#include <cstddef>
#include <cstdint>

namespace merrow {

struct CollectorAttribute {
  int32_t id;
  int32_t reserved0;  // bytes 4-7, not read by the platform
  union {
    int32_t number;
    const char* text;
  } value;
#if INTPTR_MAX == INT32_MAX
  int32_t reserved1;  // bytes 12-15, not read by the platform
#endif
};

static_assert(sizeof(CollectorAttribute) == 16);
static_assert(offsetof(CollectorAttribute, id) == 0);
static_assert(offsetof(CollectorAttribute, value) == 8);
static_assert(sizeof(const char*) <= 8, "an address must fit in bytes 8-15");

}  // namespace merrow
