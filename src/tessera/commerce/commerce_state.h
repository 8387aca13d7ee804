// The commerce module's part of the program's state: the one web window, when it is open.
#pragma once

#include <memory>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/util/guarded.h"

namespace tessera::commerce {

// Defined in web_window_record.h.
struct WebWindowRecord;

struct CommerceState {
  util::Guarded<std::shared_ptr<WebWindowRecord>> web_window;
};

}  // namespace tessera::commerce
