// The commerce module's part of the program's state: the one web window, when it is open.
#pragma once

#include <memory>

#include "tessera/util/guarded.h"

namespace tessera::commerce {

// The message of a web-window slot whose lock was found broken.
inline constexpr const char* kWebWindowUnavailable = "网站窗口暂不可用";

// Defined in web_window_record.h.
struct WebWindowRecord;

struct CommerceState {
  util::Guarded<std::shared_ptr<WebWindowRecord>> web_window;
};

}  // namespace tessera::commerce
