/*
 * Builds the shared state with a heap-owned, empty session slot.
 */
#include "tessera/app/state.h"

namespace tessera {

std::unique_ptr<SessionSlot> new_session_slot() { return std::make_unique<SessionSlot>(); }

TesseraState::TesseraState() : session(new_session_slot()) {}

}  // namespace tessera
