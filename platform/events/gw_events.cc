// A small, observable stand-in for the gateway's event platform. Events and
// log lines go to files named by the environment (see CMakeLists.txt), so
// tests of the programs that load it can check what crossed the boundary.

#include "platform/events/gw_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct lst {
  std::vector<void*> items;
};

namespace {

// The platform's reading of one attribute record: id in bytes 0-3, value
// from byte 8 (an integer, or the address of a text for text attributes).
struct Attribute {
  int32_t id;
  int32_t unused;
  union {
    int32_t number;
    const char* text;
  } value;
};
static_assert(offsetof(Attribute, id) == 0);
static_assert(offsetof(Attribute, value) == 8);

// The attribute ids whose value is a text; all others carry integers.
constexpr int32_t kTextAttributeIds[] = {2009};

bool IsTextAttribute(int32_t id) {
  for (int32_t text_id : kTextAttributeIds) {
    if (id == text_id) return true;
  }
  return false;
}

bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Several threads send at once; one lock keeps each line whole.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

void AppendLine(const char* env_name, std::string line) {
  const char* path = std::getenv(env_name);
  if (path == nullptr || *path == '\0') return;
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// One event per line, whatever its text holds.
void AppendEscaped(std::string& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(*p);
    }
  }
}

}  // namespace

extern "C" {

lst* __lst_create(const char* /*tag*/) {
  if (EnvIsOne("GW_EVENTS_LIST_FAIL")) return nullptr;
  return new (std::nothrow) lst;
}

int __lst_insert_at_end(lst* list, void* item, const char* /*tag*/) {
  if (list == nullptr) return -1;
  try {
    list->items.push_back(item);
  } catch (...) {
    return -1;
  }
  return 0;
}

void lst_destroy(lst* list) { delete list; }

int tp_events_cl_send_attrib_list(int event_type, lst* attributes) {
  if (attributes == nullptr || EnvIsOne("GW_EVENTS_REFUSE_SEND")) return 0;
  std::string line = "event type=" + std::to_string(event_type);
  for (void* item : attributes->items) {
    const auto* a = static_cast<const Attribute*>(item);
    line += ' ' + std::to_string(a->id) + '=';
    if (IsTextAttribute(a->id)) {
      AppendEscaped(line, a->value.text != nullptr ? a->value.text : "(null)");
    } else {
      line += std::to_string(a->value.number);
    }
  }
  AppendLine("GW_EVENTS_LOG", std::move(line));
  return 1;
}

// The accepted event was written when it was sent; the loop only has to
// finish it, so it returns at once instead of waiting on a real channel.
void T_event_mainloop(void) { AppendLine("GW_EVENTS_LOG", "mainloop"); }

int user_uploads_approval(void) {
  const char* v = std::getenv("GW_EVENTS_APPROVAL");
  if (v == nullptr || *v == '\0') return 0;
  return static_cast<int>(std::strtol(v, nullptr, 10));
}

void error(int /*status*/, int /*errnum*/, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  AppendLine("GW_EVENTS_ERROR_LOG", buf);
}

}  // extern "C"
