// Preloaded into a window under the round-trip benchmark: notes the moment of every script-message reply.
//
// The page's clock (performance.now) is rounded to whole milliseconds, too coarse for a round trip well
// under one. So the benchmark times on the native side: the page sends its next call as soon as the last
// answer arrives, so the time between two replies is one whole round trip, page to native and back. Both
// windows under comparison answer through webkit_script_message_reply_return_value, so one clock serves
// both without a line of the program changed.
//
// Each reply appends its CLOCK_MONOTONIC time (8 bytes, nanoseconds, native order) to the file named by
// REPLY_CLOCK_FILE.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" {

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  using Real = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  static int fd = [] {
    const char* path = std::getenv("REPLY_CLOCK_FILE");
    return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (fd >= 0) {
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    (void)!write(fd, &ns, sizeof ns);
  }
  real(reply, value);
}

}  // extern "C"
